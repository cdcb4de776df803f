// The rollback restores the backup over the executable of a running
// process, with the install module's real file operations.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crash/crash_history.h"
#include "install/files.h"
#include "install/ops.h"
#include "platform/temp_dir.h"

namespace velto {
namespace {

using testing::readAll;
using testing::writeAll;

TEST(RollbackOverARunningProgram, TheRunningFileIsMovedAsideNotWritten) {
  testing::TempDir dir;
  const std::string exe = dir.file("velto-etl-service");
  std::filesystem::copy_file("/bin/sleep", exe);
  const pid_t running = ::fork();
  if (running == 0) {
    ::execl(exe.c_str(), "velto-etl-service", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(running, 0);
  // Wait until the program runs from the file.
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe", ec).string() == exe) break;
    ::usleep(10000);
  }
  const std::string backup = dir.file("backup/velto-etl-service-20250101-000000");
  std::filesystem::create_directories(dir.file("backup"));
  writeAll(backup, "the backed-up executable");

  // Writing into it is what the system refuses.
  Error direct = install::copyFile(backup, exe);
  EXPECT_TRUE(direct);
  EXPECT_NE(direct.message().find("text file busy"), std::string::npos) << direct.message();

  CrashHistory h;
  h.LastUpdateTime = Instant::now();
  h.BackupPath = backup;
  ASSERT_FALSE(saveCrashHistory(dir.file("crash-history.json"), h));
  CrashOptions o;
  o.historyPath = dir.file("crash-history.json");
  o.executablePath = [&]() -> Result<std::string> { return exe; };
  o.serviceName = [] { return std::string("VeltoETL-Test"); };
  o.isServiceProcess = [] { return true; };  // nothing to stop or start here
  o.ops = install::systemOps();
  EXPECT_FALSE(performCrashLoopRollback(o));
  EXPECT_EQ(readAll(exe), "the backed-up executable");
  EXPECT_FALSE(testing::exists(dir.file("crash-history.json")));
  // The program goes on running from the file set aside.
  EXPECT_EQ(::kill(running, 0), 0);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

}  // namespace
}  // namespace velto
