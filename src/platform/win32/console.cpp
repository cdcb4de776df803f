#include <windows.h>

// The console header uses the Windows names for its own constants; check the
// values against the system's, then let ours take the names.
namespace {
constexpr DWORD kSysStdInput = STD_INPUT_HANDLE;
constexpr DWORD kSysInsert = ENABLE_INSERT_MODE;
constexpr DWORD kSysQuickEdit = ENABLE_QUICK_EDIT_MODE;
constexpr DWORD kSysExtended = ENABLE_EXTENDED_FLAGS;
}  // namespace
#undef STD_INPUT_HANDLE
#undef ENABLE_INSERT_MODE
#undef ENABLE_QUICK_EDIT_MODE
#undef ENABLE_EXTENDED_FLAGS

#include "platform/console.h"

#include <string>

#include "core/log.h"
#include "platform/win32/lazy_dll.h"
#include "platform/win32/win_error.h"

namespace velto::platform {

static_assert(STD_INPUT_HANDLE == kSysStdInput && ENABLE_INSERT_MODE == kSysInsert &&
              ENABLE_QUICK_EDIT_MODE == kSysQuickEdit && ENABLE_EXTENDED_FLAGS == kSysExtended);

namespace {

// Bound now, loaded and looked up at the first call.
win32::LazyDll kernel32(L"kernel32.dll");
win32::LazyProc procGetConsoleMode(kernel32, "GetConsoleMode");
win32::LazyProc procSetConsoleMode(kernel32, "SetConsoleMode");
win32::LazyProc procGetStdHandle(kernel32, "GetStdHandle");

using GetStdHandleFn = HANDLE(WINAPI*)(DWORD);
using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);

// The call's Windows error; cleared first so that a failure that sets none
// reads as such.
template <typename Fn, typename... Args>
auto callWin(Fn fn, DWORD& err, Args... args) {
  ::SetLastError(0);
  auto r = fn(args...);
  err = ::GetLastError();
  return r;
}

// The console mode, or the text of why it could not be read.
Result<DWORD> consoleMode(HANDLE h) {
  GetConsoleModeFn get = nullptr;
  if (Error e = procGetConsoleMode.get(get)) return e;
  DWORD mode = 0;
  DWORD err = 0;
  if (!callWin(get, err, h, &mode)) return win32::windowsError(err);
  return mode;
}

Error setConsoleMode(HANDLE h, DWORD mode) {
  SetConsoleModeFn set = nullptr;
  if (Error e = procSetConsoleMode.get(set)) return e;
  DWORD err = 0;
  if (!callWin(set, err, h, mode)) return win32::windowsError(err);
  return {};
}

}  // namespace

Error DisableQuickEdit() {
  GetStdHandleFn getStd = nullptr;
  if (Error e = procGetStdHandle.get(getStd)) return e;
  DWORD err = 0;
  HANDLE h = callWin(getStd, err, STD_INPUT_HANDLE);
  if (h == nullptr) return win32::windowsError(err);

  auto mode = consoleMode(h);
  if (!mode) {
    log::printf("Warning: Could not get console mode: {}", mode.error());
    return {};
  }
  if (Error e = setConsoleMode(h, quickEditOffMode(*mode))) {
    log::printf("Warning: Could not set console mode: {}", e);
    return {};
  }
  log::print("Console Quick Edit mode disabled (prevents blocking on mouse clicks)");
  return {};
}

}  // namespace velto::platform
