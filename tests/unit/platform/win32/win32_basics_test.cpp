/*
 * Checks the Win32 helpers against the running system: text conversion between UTF-8 and UTF-16,
 * error texts and kinds, procedures bound on demand, and the group rule behind the interactive
 * session answer. The tests share no state, and each builds its own input. Expected system
 * messages are compared by prefix or with text fetched in the same run, so the display language
 * doesn't matter.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/lazy_dll.h"
#include "platform/win32/token.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"
#include "platform/system.h"

namespace velto::platform::win32 {
namespace {

TEST(Wide, RoundTripAndReplacement) {
  const std::string text = "P\xC5\x99\xC3\xADli\xC5\xA1 \xF0\x9F\x98\x80";  // Příliš + U+1F600
  auto w = toUtf16(text);
  ASSERT_TRUE(w.ok());
  // The emoji needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give
  // D83D and lower ten 0x200 give DE00.
  EXPECT_EQ(*w, std::wstring(L"P\u0159\u00EDli\u0161 \xD83D\xDE00"));
  EXPECT_EQ(fromUtf16(*w), text);

  // The literal is split because \xFFb would be read as one hex escape.
  auto bad = toUtf16("a\xFF" "b");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, std::wstring(L"a\uFFFDb"));
  EXPECT_EQ(fromUtf16(std::wstring(L"x") + wchar_t(0xD800) + L"y"), "x\xEF\xBF\xBDy");  // lone surrogate

  // The explicit length keeps the NUL inside the string. Unlike a malformed byte, which is
  // replaced, it makes the conversion fail.
  EXPECT_FALSE(toUtf16(std::string("a\0b", 3)).ok());
  EXPECT_EQ(fromUtf16(L""), "");
}

TEST(WinError, SystemTextWithoutLineEnd) {
  const std::string text = windowsErrorText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_TRUE(windowsError(ERROR_SHARING_VIOLATION).is(ErrorKind::PermissionDenied));
  EXPECT_TRUE(windowsError(ERROR_LOCK_VIOLATION).is(ErrorKind::PermissionDenied));
  EXPECT_TRUE(windowsError(ERROR_PATH_NOT_FOUND).is(ErrorKind::NotFound));
  EXPECT_EQ(windowsPathError("open", "C:\\x", ERROR_ACCESS_DENIED).message(), "open C:\\x: " + text);
}

TEST(LazyDll, BindsAtFirstCallAndReportsWhatIsMissing) {
  LazyDll dll(L"kernel32.dll");
  LazyProc pid(dll, "GetCurrentProcessId");
  DWORD(WINAPI * fn)() = nullptr;
  ASSERT_TRUE(pid.get(fn).ok());
  EXPECT_EQ(fn(), ::GetCurrentProcessId());

  LazyProc missing(dll, "NoSuchFunctionAnywhere");
  decltype(fn) none = nullptr;
  Error e = missing.get(none);
  ASSERT_FALSE(e.ok());
  // rfind from position 0 can match only at the start, so this is a prefix test; the system's own
  // text follows.
  EXPECT_EQ(e.message().rfind("Failed to find NoSuchFunctionAnywhere procedure in kernel32.dll: ", 0), 0u)
      << e.message();
  EXPECT_EQ(none, nullptr);

  LazyDll nodll(L"velto-no-such-library.dll");
  LazyProc inMissingDll(nodll, "Anything");
  // Constructing both objects reports nothing; the missing library shows up here, at the first
  // get.
  e = inMissingDll.get(none);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("Failed to load velto-no-such-library.dll: ", 0), 0u) << e.message();
}

// Real SIDs in different orders: the first of the two that occurs decides.
TEST(InteractiveSession, FirstDecidingGroupWins) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr, service = nullptr, users = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive));
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service));
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0,
                                         0, &users));
  // The attributes are 0, so a group counts by its SID alone, without the enabled flag.
  auto g = [](PSID s) { return SID_AND_ATTRIBUTES{s, 0}; };
  struct Case {
    std::vector<SID_AND_ATTRIBUTES> groups;
    bool want;
  };
  const Case cases[] = {
      {{g(users), g(interactive)}, true},
      {{g(users), g(service)}, false},
      {{g(service), g(interactive)}, false},
      {{g(interactive), g(service)}, true},
      {{g(users)}, false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(interactiveByGroups(cases[i].groups, interactive, service), cases[i].want) << "case " << i;
  }
  ::FreeSid(users);
  ::FreeSid(service);
  ::FreeSid(interactive);
}

TEST(InteractiveSession, AnswersForThisProcess) {
  // Either answer passes, since it depends on how the test run was started.
  auto r = isInteractiveSession();
  ASSERT_TRUE(r.ok()) << r.error().message();
}

}  // namespace
}  // namespace velto::platform::win32
