/*
 * Converts by calling the same Win32 function twice: without a buffer it returns the length
 * needed, then it fills a string of that size.
 */
#include "platform/win32/wide.h"

#include <windows.h>

#include <climits>

namespace velto::platform::win32 {

Result<std::wstring> toUtf16(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return Error::make("invalid argument");
  if (utf8.empty()) return std::wstring();
  // The call takes an int length, and -1 there would mean NUL-terminated input.
  if (utf8.size() > INT_MAX) return Error::make("invalid argument");
  const int len = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string fromUtf16(std::wstring_view utf16) {
  // With no error to return, text too long for an int also gives an empty string.
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace velto::platform::win32
