/*
 * Checks openAppend and replaceFile on real files: a move between non-ASCII names, and a move onto
 * a target that another handle holds, which must fail and leave both files as they were.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../temp_dir.h"
#include "platform/files.h"
#include "platform/win32/wide.h"

namespace velto::platform {
namespace {

using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

DWORD attributes(const std::string& path) { return ::GetFileAttributesW(win32::toUtf16(path)->c_str()); }

TEST(WinFiles, NonAsciiNamesAndAnOrdinaryFile) {
  TempDir dir;
  // The literal is split after \xA1 because a hex escape takes every hex digit that follows, and
  // the d of "dk" is one.
  const std::string log = dir.file("z\xC3\xA1znam \xC5\x99\xC3\xA1""dk\xC5\xAF.log");  // záznam řádků.log
  auto f = openAppend(log);
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::fputs("x\n", *f);
  std::fclose(*f);
  const DWORD attr = attributes(log);
  ASSERT_NE(attr, INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(attr & FILE_ATTRIBUTE_READONLY);

  const std::string moved = dir.file("p\xC5\x99\xC3\xADli\xC5\xA1.log");
  ASSERT_TRUE(replaceFile(log, moved).ok());
  EXPECT_EQ(readAll(moved), "x\n");
  EXPECT_FALSE(exists(log));
}

// A target held open without sharing is a lock: PermissionDenied, with the
// system's message in the text, and the old file stays.
TEST(WinFiles, ReplacingALockedFileIsPermissionDenied) {
  TempDir dir;
  const std::string from = dir.file("staged.exe");
  const std::string to = dir.file("installed.exe");
  writeAll(from, "new");
  writeAll(to, "old");
  // Share mode 0 refuses every other open, so readAll below works only once this handle is closed.
  HANDLE h = ::CreateFileW(win32::toUtf16(to)->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Error e = replaceFile(from, to);
  ::CloseHandle(h);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.is(ErrorKind::PermissionDenied)) << e.message();
  // rfind from position 0 tests the prefix only; the system's text after it depends on the
  // language.
  EXPECT_EQ(e.message().rfind("rename " + from + " " + to + ": ", 0), 0u) << e.message();
  EXPECT_EQ(readAll(to), "old");
  EXPECT_EQ(readAll(from), "new");
}

}  // namespace
}  // namespace velto::platform
