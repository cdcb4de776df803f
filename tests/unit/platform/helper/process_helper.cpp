// A small program the process tests start detached:
//   process_helper spawn LOG RESULT   starts "sleepwrite RESULT" detached with
//                                     its output into LOG and exits at once
//   process_helper sleepwrite RESULT  waits a second, then writes RESULT:
//                                     "<its parent as it sees it> <bytes on stdin>"
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"

using namespace velto;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "spawn" && argc == 4) {
    auto out = platform::ChildOutput::create(argv[2]);
    auto exe = platform::executablePath();
    if (!out || !exe) return 3;
    auto child = platform::startDetached(*exe, {"sleepwrite", argv[3]}, *out);
    if (!child) {
      std::cerr << child.error().message() << "\n";
      return 4;
    }
    std::cout << (*child)->pid() << std::endl;
    return 0;
  }
  if (mode == "sleepwrite") {
    const std::uint32_t parent = platform::parentProcessId();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::size_t in = 0;
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) ++in;
    std::cout << "to stdout" << std::endl;
    std::cerr << "to stderr" << std::endl;
    std::ofstream(std::string(argv[2]) + ".tmp") << parent << " " << in;
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    return 0;
  }
  return 2;
}
