// Replacement and copy against real Windows file locks (under Wine in CI).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/log.h"
#include "install/files.h"
#include "platform/temp_dir.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// The system's text: Windows says "The process cannot access the file because
// it is being used by another process.", Wine "Sharing violation.".
const std::string kSharing = platform::win32::windowsErrorText(ERROR_SHARING_VIOLATION);

// Open the way a running program or a scanner holds a file: others may read
// it, but nobody may delete or rename it.
HANDLE hold(const std::string& path) {
  return ::CreateFileW(platform::win32::toUtf16(path)->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

ReplaceOptions quick() {
  ReplaceOptions o;
  o.retryDelay = 20ms;
  return o;
}

// Lines logged; the handle is let go when the given retry line comes.
struct Retries {
  std::vector<std::string> lines;
  HANDLE releaseAt = INVALID_HANDLE_VALUE;
  std::string releaseLine;
  Retries() {
    log::setSink([this](std::string_view line) {
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l == releaseLine && releaseAt != INVALID_HANDLE_VALUE) {
        ::CloseHandle(releaseAt);
        releaseAt = INVALID_HANDLE_VALUE;
      }
      lines.push_back(std::move(l));
    });
  }
  ~Retries() { log::setSink({}); }
};

TEST(AtomicReplaceWin, HeldDestinationIsRetriedThenReported) {
  TempDir dir;
  const std::string source = dir.file("staging\\velto-etl-service.exe");
  const std::string dest = dir.file("velto-etl-service.exe");
  ::CreateDirectoryW(platform::win32::toUtf16(dir.file("staging"))->c_str(), nullptr);
  writeAll(source, "new");
  writeAll(dest, "old");
  HANDLE h = hold(dest);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Error err;
  std::vector<std::string> lines;
  {
    Retries r;
    err = atomicReplace(source, dest, quick());
    lines = r.lines;
  }
  ::CloseHandle(h);
  EXPECT_EQ(err.message(),
            "file locked after 5 retries: failed to backup existing file: rename " + dest + " " + dest + ".old: " + kSharing);
  EXPECT_THAT(lines, ::testing::ElementsAre("Retry 1/4: waiting for file lock to release...",
                                            "Retry 2/4: waiting for file lock to release...",
                                            "Retry 3/4: waiting for file lock to release...",
                                            "Retry 4/4: waiting for file lock to release..."));
  EXPECT_EQ(readAll(dest), "old");
  EXPECT_EQ(readAll(source), "new");
  EXPECT_FALSE(exists(dest + ".old"));
}

TEST(AtomicReplaceWin, SucceedsOnceTheHolderLetsGo) {
  TempDir dir;
  const std::string source = dir.file("staged.exe");
  const std::string dest = dir.file("velto-etl.exe");
  writeAll(source, "new");
  writeAll(dest, "old");
  Retries r;
  r.releaseAt = hold(dest);
  ASSERT_NE(r.releaseAt, INVALID_HANDLE_VALUE);
  r.releaseLine = "Retry 2/4: waiting for file lock to release...";
  Error err = atomicReplace(source, dest, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(readAll(dest), "new");
  EXPECT_FALSE(exists(source));
  EXPECT_FALSE(exists(dest + ".old"));
}

TEST(CopyFileWin, OntoAHeldFileIsTheSystemsError) {
  TempDir dir;
  const std::string source = dir.file("backup.exe");
  const std::string dest = dir.file("velto-etl-service.exe");
  writeAll(source, "backup");
  writeAll(dest, "running");
  HANDLE h = hold(dest);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Error err = copyFile(source, dest);
  ::CloseHandle(h);
  EXPECT_EQ(err.message(), "open " + dest + ": " + kSharing);
  EXPECT_TRUE(isFileLockError(err));
  EXPECT_EQ(readAll(dest), "running");
}

}  // namespace
}  // namespace velto::install
