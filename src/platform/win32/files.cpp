#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform {

Result<std::FILE*> openAppend(const std::string& path) {
  auto wpath = win32::toUtf16(path);
  if (!wpath) return Error::make(fmt::format("open {}: {}", path, wpath.error()));
  // Append-only access: the system puts every write at the end.
  HANDLE h = ::CreateFileW(wpath->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::windowsPathError("open", path, ::GetLastError());
  // Binary: log lines end in a bare line feed.
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Error::make(fmt::format("open {}: cannot attach a descriptor", path));
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) {
    ::_close(fd);
    return Error::make(fmt::format("open {}: cannot attach a stream", path));
  }
  return f;
}

Error replaceFile(const std::string& from, const std::string& to) {
  auto wfrom = win32::toUtf16(from);
  auto wto = win32::toUtf16(to);
  if (!wfrom || !wto) return Error::make(fmt::format("rename {} {}: invalid argument", from, to));
  // No MOVEFILE_COPY_ALLOWED: a move between volumes fails instead of copying.
  if (!::MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win32::windowsLinkError("rename", from, to, ::GetLastError());
  }
  return {};
}

}  // namespace velto::platform
