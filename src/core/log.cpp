#include "core/log.h"

#include <cstdlib>
#include <mutex>

#include "core/gotext.h"

namespace velto::log {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

void writeFile(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

std::string prefixFor(std::chrono::system_clock::time_point t) {
  const gotext::DateTime d = gotext::localTime(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

void setSink(Sink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

void setFile(std::FILE* file) {
  setSink([file](std::string_view line) { writeFile(file, line); });
}

void print(std::string_view message) {
  std::string line = log::prefixFor(std::chrono::system_clock::now());
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu());
  if (sink()) {
    sink()(line);
  } else {
    writeFile(stderr, line);
  }
}

void fatal(std::string_view message) {
  print(message);
  // Ends at once, like the rest of the process: other threads may still run,
  // and static destructors must not be pulled from under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace velto::log
