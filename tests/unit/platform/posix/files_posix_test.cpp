/*
 * Checks the POSIX behaviour of openAppend and replaceFile against real files: the mode and
 * close-on-exec flag of a new log, and how a refused rename is reported. The two rename tests need
 * something from the machine, a second file system or the right to set the immutable flag, and
 * skip themselves without it. In both, the old state has to survive the failure.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "../temp_dir.h"
#include "platform/files.h"

namespace velto::platform {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

TEST(PosixFiles, AppendCreatesWith0644) {
  TempDir dir;
  const std::string path = dir.file("service.log");
  // The mode of a new file depends on the umask, so it is fixed here: 0666 under 022 gives 0644.
  // The old value goes back before the first assertion, which could leave the test early.
  const mode_t old = ::umask(022);
  auto f = openAppend(path);
  ::umask(old);
  ASSERT_TRUE(f.ok());
  std::fclose(*f);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(PosixFiles, AppendDescriptorIsNotInherited) {
  TempDir dir;
  auto f = openAppend(dir.file("x.log"));
  ASSERT_TRUE(f.ok());
  // Read before fclose, because the descriptor is no longer valid afterwards.
  const int flags = ::fcntl(::fileno(*f), F_GETFD);
  std::fclose(*f);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// A move to another file system is refused, and that is not a lock.
TEST(PosixFiles, ReplaceAcrossFileSystemsIsNotPermissionDenied) {
  TempDir dir;
  const std::string from = dir.file("staged");
  writeAll(from, "new");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  // rename works only within one file system; equal device numbers would let the move succeed and
  // prove nothing.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string to = "/dev/shm/velto-plat-" + std::to_string(::getpid());
  Error e = replaceFile(from, to);
  ::unlink(to.c_str());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "rename " + from + " " + to + ": invalid cross-device link");
  EXPECT_FALSE(e.is(ErrorKind::PermissionDenied));
  EXPECT_EQ(readAll(from), "new");
}

// An immutable target (the closest thing to a locked file here, and it holds
// even for root) gives PermissionDenied.
TEST(PosixFiles, ReplaceOverAnImmutableFileIsPermissionDenied) {
  TempDir dir;
  const std::string from = dir.file("staged");
  const std::string to = dir.file("installed");
  writeAll(from, "new");
  writeAll(to, "old");
  const int fd = ::open(to.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int attr = 0;
  // The current flags are read first and the immutable bit is added to them, so the others are
  // kept. Either call can fail, for lack of privilege or of file system support.
  const bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0 &&
                      (attr |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0);
  if (!locked) {
    ::close(fd);
    GTEST_SKIP() << "cannot set the immutable flag here";
  }
  Error e = replaceFile(from, to);
  // Cleared before any assertion can return, since an immutable file cannot be deleted, not even
  // by root.
  attr &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &attr);
  ::close(fd);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.is(ErrorKind::PermissionDenied)) << e.message();
  EXPECT_EQ(e.message(), "rename " + from + " " + to + ": operation not permitted");
  EXPECT_EQ(readAll(to), "old");
}

}  // namespace
}  // namespace velto::platform
