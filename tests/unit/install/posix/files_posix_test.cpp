// The replacement and the copy against what Linux itself refuses.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "install/files.h"
#include "../log_lines.h"
#include "platform/temp_dir.h"

extern char** environ;

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::exists;
using testing::LogLines;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

ReplaceOptions quick() {
  ReplaceOptions o;
  o.retryDelay = 10ms;
  return o;
}

// rename(2) does not copy between file systems: the staged file on another
// volume fails at once, and EXDEV is no lock.
TEST(AtomicReplacePosix, AcrossFileSystemsFailsAtOnce) {
  TempDir dir;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string source = "/dev/shm/velto-install-" + std::to_string(::getpid());
  const std::string dest = dir.file("installed");
  writeAll(source, "new");
  writeAll(dest, "old");
  LogLines log;
  Error err = atomicReplace(source, dest, quick());
  const std::string left = readAll(source);
  ::unlink(source.c_str());
  EXPECT_EQ(err.message(), "failed to move new file: rename " + source + " " + dest + ": invalid cross-device link");
  EXPECT_FALSE(isFileLockError(err));
  EXPECT_THAT(log.lines(), ElementsAre());
  EXPECT_EQ(readAll(dest), "old");
  EXPECT_EQ(left, "new");
  EXPECT_FALSE(exists(dest + ".old"));
}

// An immutable installed file cannot be moved, even by root: the nearest a
// Linux file comes to being locked. It is retried as a lock.
TEST(AtomicReplacePosix, ImmutableDestinationIsRetriedAsALock) {
  TempDir dir;
  const std::string source = dir.file("staged");
  const std::string dest = dir.file("installed");
  writeAll(source, "new");
  writeAll(dest, "old");
  const int fd = ::open(dest.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int attr = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attr) != 0 || (attr |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &attr)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot set the immutable flag here";
  }
  LogLines log;
  Error err = atomicReplace(source, dest, quick());
  attr &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &attr);
  ::close(fd);
  EXPECT_EQ(err.message(), "file locked after 5 retries: failed to backup existing file: rename " + dest + " " + dest +
                               ".old: operation not permitted");
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(readAll(dest), "old");
  EXPECT_EQ(readAll(source), "new");
}

// Linux refuses to write a program that is running: the copy fails with the
// open error as the system gives it, and the running file is untouched.
TEST(CopyFilePosix, OntoARunningProgramIsTheSystemsError) {
  TempDir dir;
  const std::string running = dir.file("velto-etl-service");
  ASSERT_TRUE(copyFile("/bin/sleep", running).ok());
  char arg0[] = "velto-etl-service";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, running.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::string source = dir.file("backup");
  writeAll(source, "backup");
  Error err = copyFile(source, running);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(err.message(), "open " + running + ": text file busy");
  EXPECT_EQ(readAll(running), readAll("/bin/sleep"));
}

// What the copy creates can be run (see kCreatedFileMode); the umask applies.
TEST(CopyFilePosix, CreatesAnExecutable) {
  TempDir dir;
  const std::string source = dir.file("source");
  writeAll(source, "x");
  const mode_t old = ::umask(027);
  Error err = copyFile(source, dir.file("copy"));
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace velto::install
