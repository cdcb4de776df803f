// velto-etl: the manager program installed beside the agent.
#include <string>
#include <vector>

#include "manager/cli.h"
#include "platform/library_loading.h"

int main(int argc, char** argv) {
  // Before any library reads files of its own.
  velto::platform::loadNothingFromBuildFolders();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return velto::manager::runCommandLine(args);
}
