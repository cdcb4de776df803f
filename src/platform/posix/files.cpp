/*
 * Carries out the file operations with plain POSIX calls, turning errno into errors that name the
 * operation and the path. openRead and create hand a new descriptor to a File, which owns it from
 * then on; read, write and seek work on the one position the kernel keeps for it. On a File
 * without a descriptor these three and size() answer EBADF.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/posix/errno_error.h"

namespace velto::platform {

Result<std::FILE*> openAppend(const std::string& path) {
  // c_str() ends at the first NUL for the system: a path of "a", NUL, "b" would open "a", so it is
  // refused before the call.
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return posix::pathError("open", path, errno);
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    // Saved because close may change errno. When fdopen fails the descriptor is still ours to
    // close.
    const int err = errno;
    ::close(fd);
    return posix::pathError("open", path, err);
  }
  return f;
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    return posix::linkError("rename", from, to, EINVAL);
  }
  // rename(2) never copies: across file systems it fails with EXDEV, which is
  // not a lock and is reported as it is.
  if (std::rename(from.c_str(), to.c_str()) != 0) return posix::linkError("rename", from, to, errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return posix::pathError("remove", path, EINVAL);
  if (::unlink(path.c_str()) != 0) return posix::pathError("remove", path, errno);
  return {};
}

bool statFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

Result<File> File::openRead(const std::string& path) {
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posix::pathError("open", path, errno);
  return File(fd, path);
}

Result<File> File::create(const std::string& path, unsigned mode) {
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return posix::pathError("open", path, errno);
  return File(fd, path);
}

Result<std::size_t> File::read(char* buf, std::size_t size) {
  if (handle_ < 0) return posix::pathError("read", path_, EBADF);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf, size);
    // Fewer bytes than asked for is a success, so callers must go by the count returned.
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal came before any byte was read: try again.
    if (errno != EINTR) return posix::pathError("read", path_, errno);
  }
}

// With 32 bits the cast in seek would cut offsets from 2 GiB up.
static_assert(sizeof(off_t) == 8, "file offsets need 64 bits");

Result<std::uint64_t> File::size() const {
  if (handle_ < 0) return posix::pathError("stat", path_, EBADF);
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return posix::pathError("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Error File::seek(std::uint64_t offset) {
  if (handle_ < 0) return posix::pathError("seek", path_, EBADF);
  // off_t is signed: 2^63 would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return posix::pathError("seek", path_, EINVAL);
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return posix::pathError("seek", path_, errno);
  }
  return {};
}

Error File::write(std::string_view data) {
  if (handle_ < 0) return posix::pathError("write", path_, EBADF);
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::pathError("write", path_, errno);
    }
    // The system may take only a part: if 4 of 10 bytes went out, the next round sends the other
    // 6. After an error the part already written stays in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void File::close() {
  // The handle becomes -1 before the call, so closing twice does nothing the second time.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace velto::platform
