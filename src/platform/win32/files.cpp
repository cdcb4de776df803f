/*
 * Opens, reads, writes, renames and removes files through Win32, converting each path to UTF-16
 * first and reporting failures with the operation and the path. openAppend hands the caller a C
 * stream, while File keeps a raw handle as an integer. In a File, -1 means closed: reading,
 * writing, seeking and asking for the size then fail with an invalid handle error, and close does
 * nothing.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform {

// Ownership moves from handle to descriptor to stream, and each failure closes only the newest
// owner. Once the descriptor exists, closing the handle as well would close it twice. The caller's
// fclose on the returned stream releases all three.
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

Error removeFile(const std::string& path) {
  auto wpath = win32::toUtf16(path);
  if (!wpath) return Error::make(fmt::format("remove {}: {}", path, wpath.error()));
  if (!::DeleteFileW(wpath->c_str())) return win32::windowsPathError("remove", path, ::GetLastError());
  return {};
}

// True for a folder as well as a file. A failure of any kind, including a path that does not
// convert, reads as false.
bool statFile(const std::string& path) {
  auto wpath = win32::toUtf16(path);
  return wpath && ::GetFileAttributesW(wpath->c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The disposition decides what happens to an existing file: OPEN_EXISTING needs one, CREATE_ALWAYS
// empties it.
Result<HANDLE> openWith(const std::string& path, DWORD access, DWORD disposition) {
  auto wpath = win32::toUtf16(path);
  if (!wpath) return Error::make(fmt::format("open {}: {}", path, wpath.error()));
  // Others may read and write the file meanwhile, but not delete or rename it.
  HANDLE h = ::CreateFileW(wpath->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::windowsPathError("open", path, ::GetLastError());
  return h;
}

}  // namespace

Result<File> File::openRead(const std::string& path) {
  auto h = openWith(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h), path);
}

// The second argument has no effect here; the new file takes its access list from its folder.
Result<File> File::create(const std::string& path, unsigned) {
  auto h = openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h), path);
}

// May return fewer bytes than asked for, so a caller that needs them all must loop. With a nonzero
// size, 0 means the end.
Result<std::size_t> File::read(char* buf, std::size_t size) {
  if (handle_ == -1) return win32::windowsPathError("read", path_, ERROR_INVALID_HANDLE);
  DWORD n = 0;
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handleOf(handle_), buf, want, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    // A pipe whose writing end has closed counts as the end of the data, not as a failure.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win32::windowsPathError("read", path_, err);
  }
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER n{};
  if (handle_ == -1 || !::GetFileSizeEx(handleOf(handle_), &n)) {
    // The handle is tested again because GetLastError says something about this call only if
    // GetFileSizeEx ran.
    return win32::windowsPathError("stat", path_, handle_ == -1 ? ERROR_INVALID_HANDLE : ::GetLastError());
  }
  return static_cast<std::uint64_t>(n.QuadPart);
}

Error File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (handle_ == -1 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
      !::SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN)) {
    return win32::windowsPathError("seek", path_, handle_ == -1 ? ERROR_INVALID_HANDLE : ::GetLastError());
  }
  return {};
}

Error File::write(std::string_view data) {
  if (handle_ == -1) return win32::windowsPathError("write", path_, ERROR_INVALID_HANDLE);
  // Each pass drops what the system accepted and goes on with the rest, so short writes are
  // completed. An error midway leaves the earlier pieces in the file. Empty data makes no call and
  // succeeds.
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handleOf(handle_), data.data(), want, &n, nullptr)) {
      return win32::windowsPathError("write", path_, ::GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

void File::close() {
  // The member becomes -1 before the handle is closed, so a second close does nothing.
  if (handle_ != -1) ::CloseHandle(handleOf(std::exchange(handle_, -1)));
}

}  // namespace velto::platform
