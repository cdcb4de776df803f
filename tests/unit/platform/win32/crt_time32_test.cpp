#include "platform/win32/crt_time32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "../temp_dir.h"
#include "platform/win32/wide.h"

namespace velto::platform::win32 {
namespace {

using testing::TempDir;

// Sets a file's write time through the Win32 call, which takes any year.
void setWriteTime(const std::wstring& path, int year) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = 7;
  st.wDay = 1;
  FILETIME ft{};
  ASSERT_TRUE(::SystemTimeToFileTime(&st, &ft));
  EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
}

// What directory iteration in the 32-bit build runs on: names and
// attributes as the CRT gives them, times past 2038 as -1.
TEST(CrtTime32, DirectorySearchThroughThe64BitCalls) {
  TempDir dir;
  testing::writeAll(dir.file("old.txt"), "a");
  testing::writeAll(dir.file("late.txt"), "bb");
  testing::writeAll(dir.file("\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd.txt"), "ccc");
  setWriteTime(toUtf16(dir.file("old.txt")).value(), 2001);
  setWriteTime(toUtf16(dir.file("late.txt")).value(), 2040);

  std::map<std::wstring, _wfinddata32_t> found;
  _wfinddata32_t d{};
  const std::intptr_t h = findFirst32(toUtf16(dir.file("*.txt")).value().c_str(), &d);
  ASSERT_NE(h, -1);
  do found[d.name] = d;
  while (findNext32(h, &d) == 0);
  _findclose(h);

  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at(L"old.txt").size, 1u);
  EXPECT_EQ(found.at(L"late.txt").size, 2u);
  EXPECT_EQ(found.at(L"\u017elu\u0165ou\u010dk\u00fd.txt").size, 3u);
  EXPECT_EQ(found.at(L"old.txt").time_write, 993945600);  // 2001-07-01T00:00:00Z
  EXPECT_EQ(found.at(L"late.txt").time_write, -1);
  EXPECT_FALSE(found.at(L"old.txt").attrib & _A_SUBDIR);

  EXPECT_EQ(findFirst32(toUtf16(dir.file("none*")).value().c_str(), &d), -1);
}

TEST(CrtTime32, SettingTimesFails) {
  TempDir dir;
  testing::writeAll(dir.file("f"), "x");
  __utimbuf32 times{0, 0};
  errno = 0;
  EXPECT_EQ(setTimes32(toUtf16(dir.file("f")).value().c_str(), &times), -1);
  EXPECT_EQ(errno, ENOSYS);
}

}  // namespace
}  // namespace velto::platform::win32
