// File operations whose exact behaviour matters to the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace velto::platform {

// Opens `path` for appending: write-only, created when missing (0644, on
// Windows an ordinary file), never truncated, every write at the end, binary.
// The caller closes it with std::fclose.
Result<std::FILE*> openAppend(const std::string& path);

// Moves `from` to `to`, replacing a file already there, within one file
// system (no copy across volumes). The error text is "rename FROM TO: reason";
// access denied and, on Windows, files locked by another process are
// ErrorKind::PermissionDenied, a missing source ErrorKind::NotFound.
Error replaceFile(const std::string& from, const std::string& to);

// Deletes a file. The error text is "remove PATH: reason".
Error removeFile(const std::string& path);

// True when the file's status can be read: it exists and is reachable.
bool statFile(const std::string& path);

// A file opened for streaming reads or writes; the destructor closes it.
// Errors read "open PATH: reason", "read PATH: reason", "write PATH: reason".
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // For reading; on Windows others may go on reading and writing it.
  static Result<File> openRead(const std::string& path);
  // Created or truncated, opened read-write. `mode` applies on POSIX (the
  // umask is taken off); on Windows the file is an ordinary writable one.
  static Result<File> create(const std::string& path, unsigned mode);

  // Up to `size` bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t size);
  // The file's size and moving the position for the next read or write:
  // 64-bit on every system (a log may outgrow 4 GiB).
  Result<std::uint64_t> size() const;
  Error seek(std::uint64_t offset);
  // All of `data`, or an error.
  Error write(std::string_view data);
  // Releases the file; a failure of that is not worth reporting to anyone.
  void close();

  const std::string& path() const { return path_; }

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  std::string path_;
};

}  // namespace velto::platform
