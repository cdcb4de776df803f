#include "platform/private_files.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/path.h"
#include "platform/win32/private_acl.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform {

using win32::privateDescriptor;

Error makePrivateDirectory(const std::string& path) {
  auto self = win32::processAccount();
  if (!self) return Error::wrap(fmt::format("mkdir {}", path), self.error());
  auto sd = privateDescriptor(*self);
  if (!sd) return Error::wrap(fmt::format("mkdir {}", path), sd.error());
  // A folder found as this process would make it is used as it is: the
  // service's account (NetworkService) may not set the list of the folder
  // the installer made for it.
  return win32::makeTrustedFolder(path, *sd, win32::trustedAccounts(*self), /*resetExisting=*/false);
}

Error writeFileAtomically(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto wtmp = win32::toUtf16(tmp);
  auto wpath = win32::toUtf16(path);
  if (!wtmp || !wpath) return Error::make(fmt::format("open {}: invalid argument", tmp));
  // Its own list too, not only what the folder passes on.
  auto self = win32::processAccount();
  if (!self) return Error::wrap(fmt::format("open {}", tmp), self.error());
  auto sd = privateDescriptor(*self);
  if (!sd) return Error::wrap(fmt::format("open {}", tmp), sd.error());
  SECURITY_ATTRIBUTES sa = sd->attributes();
  HANDLE h = ::CreateFileW(wtmp->c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::windowsPathError("open", tmp, ::GetLastError());
  Error err;
  while (!data.empty() && !err) {
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      err = win32::windowsPathError("write", tmp, ::GetLastError());
    } else {
      data.remove_prefix(written);
    }
  }
  // A rename is only as good as the data that reached the disk before it.
  if (!err && !::FlushFileBuffers(h)) err = win32::windowsPathError("sync", tmp, ::GetLastError());
  ::CloseHandle(h);
  if (!err && !::MoveFileExW(wtmp->c_str(), wpath->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = win32::windowsLinkError("rename", tmp, path, ::GetLastError());
  }
  if (err) ::DeleteFileW(wtmp->c_str());
  return err;
}

Result<std::string> readFile(const std::string& path) {
  auto w = win32::toUtf16(path);
  if (!w) return Error::make(fmt::format("open {}: {}", path, w.error()));
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::windowsPathError("open", path, ::GetLastError());
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return win32::windowsPathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

}  // namespace velto::platform
