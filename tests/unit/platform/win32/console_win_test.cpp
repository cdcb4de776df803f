#include "platform/console.h"
// After console.h, which uses the same names as <windows.h>.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"

namespace velto::platform {
namespace {

class ConsoleWin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    log::setSink([this](std::string_view l) { lines_.emplace_back(l.substr(20)); });
  }
  void TearDown() override {
    log::setSink({});
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
  }
  HANDLE saved_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(ConsoleWin, NoInputHandleIsTheOnlyError) {
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, nullptr));
  Error e = DisableQuickEdit();
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(e.message().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConsoleWin, InputThatIsNotAConsoleIsAWarning) {
  wchar_t dir[MAX_PATH], file[MAX_PATH];
  ASSERT_NE(::GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(::GetTempFileNameW(dir, L"vqe", 0, file), 0u);
  HANDLE h = ::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, h));
  Error e = DisableQuickEdit();
  ::CloseHandle(h);
  EXPECT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(lines_.size(), 1u);
  const std::string prefix = "Warning: Could not get console mode: ";
  EXPECT_EQ(lines_[0].rfind(prefix, 0), 0u) << lines_[0];
  EXPECT_GT(lines_[0].size(), prefix.size() + 1);
}

// Needs a console: under Wine, run from a terminal (or script(1)).
TEST_F(ConsoleWin, RealConsoleLosesQuickEditAndKeepsTheRest) {
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  DWORD before = 0;
  if (in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &before)) {
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    GTEST_SKIP() << "no console";
  }
  // Quick edit and insert on, plus line input and echo that must survive.
  const DWORD start = 0x40 | 0x20 | 0x80 | 0x02 | 0x04 | 0x01;
  ASSERT_TRUE(::SetConsoleMode(in, start));
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, in));
  Error e = DisableQuickEdit();
  DWORD after = 0;
  const bool read = ::GetConsoleMode(in, &after);
  ::SetConsoleMode(in, before);
  ::CloseHandle(in);
  EXPECT_TRUE(e.ok()) << e.message();
  ASSERT_TRUE(read);
  EXPECT_EQ(after, 0x80u | 0x02u | 0x04u | 0x01u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Console Quick Edit mode disabled (prevents blocking on mouse clicks)\n");
}

}  // namespace
}  // namespace velto::platform
