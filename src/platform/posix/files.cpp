#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/errno_error.h"

namespace velto::platform {

Result<std::FILE*> openAppend(const std::string& path) {
  if (path.find('\0') != std::string::npos) return posix::pathError("open", path, EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return posix::pathError("open", path, errno);
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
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

}  // namespace velto::platform
