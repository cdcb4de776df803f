/*
 * Builds an Error from a Windows code in two independent parts: the text comes from the system's
 * message table, the kind from a fixed switch on the code, so the text's language never affects
 * the kind.
 */
#include "platform/win32/win_error.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace velto::platform::win32 {
namespace {

ErrorKind kindOf(std::uint32_t code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::PermissionDenied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ErrorKind::NotFound;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

std::string windowsErrorText(std::uint32_t code) {
  // Placeholders such as %1 stay in the text as they are, since no arguments are passed to fill
  // them.
  constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[1024];
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  // Language 0 lets the system choose one when the English lookup gives nothing.
  if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) return fmt::format("winapi error #{}", code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  // System messages end in CR LF, so "Access is denied." arrives as 19 characters and leaves as
  // 17.
  return fromUtf16(std::wstring_view(buf, n));
}

Error windowsError(std::uint32_t code) { return Error::make(windowsErrorText(code), kindOf(code)); }

Error windowsPathError(std::string_view op, std::string_view path, std::uint32_t code) {
  return Error::make(fmt::format("{} {}: {}", op, path, windowsErrorText(code)), kindOf(code));
}

Error windowsLinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, std::uint32_t code) {
  return Error::make(fmt::format("{} {} {}: {}", op, oldPath, newPath, windowsErrorText(code)), kindOf(code));
}

}  // namespace velto::platform::win32
