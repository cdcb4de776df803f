/*
 * Turns errno values into errors whose text and kind come from the same number. errnoText gives
 * the reason and kindOf the class; the three error functions differ only in what they put before
 * the reason. The value is a parameter, so a caller with cleanup to do must save errno first.
 */
#include "platform/posix/errno_error.h"

#include <cerrno>
#include <cstring>

namespace velto::platform::posix {
namespace {

ErrorKind kindOf(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case ENOENT:
      return ErrorKind::NotFound;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

std::string errnoText(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // Null for a number the C library does not know: 9999 then reads "errno 9999".
  const char* d = strerrordesc_np(err);  // untranslated, whatever the locale
  std::string text = d ? d : fmt::format("errno {}", err);
#else
  char buf[256] = {};
  std::string text = strerror_r(err, buf, sizeof buf) == 0 ? buf : fmt::format("errno {}", err);
#endif
  // Go's table is the C library's with a lower-case first letter.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error errnoError(int err) { return Error::make(errnoText(err), kindOf(err)); }

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::make(fmt::format("{} {}: {}", op, path, errnoText(err)), kindOf(err));
}

Error linkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int err) {
  return Error::make(fmt::format("{} {} {}: {}", op, oldPath, newPath, errnoText(err)), kindOf(err));
}

}  // namespace velto::platform::posix
