#include "platform/private_files.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cstdint>
#include <vector>

#include "platform/path.h"
#include "platform/win32/private_acl.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform {
namespace {

using win32::PrivateAcl;

bool isDirectory(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error mkdirAll(const std::string& path, PrivateAcl& acl) {
  auto w = win32::toUtf16(path);
  if (!w) return Error::make(fmt::format("mkdir {}: {}", path, w.error()));
  if (isDirectory(*w)) return {};
  const std::string parent = dirOf(path);
  if (parent != path && parent != ".") {
    if (Error e = mkdirAll(parent, acl)) return e;
  }
  SECURITY_ATTRIBUTES sa = acl.attributes();
  if (!::CreateDirectoryW(w->c_str(), &sa)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDirectory(*w)) return {};
    return win32::windowsPathError("mkdir", path, err);
  }
  return {};
}

}  // namespace

Error makePrivateDirectory(const std::string& path) {
  PrivateAcl acl;
  if (Error e = acl.build()) return Error::wrap(fmt::format("mkdir {}", path), e);
  if (Error e = mkdirAll(path, acl)) return e;
  auto w = win32::toUtf16(path);
  if (!w) return Error::make(fmt::format("mkdir {}: {}", path, w.error()));
  // A folder made earlier, by someone else or before this rule, is narrowed;
  // what it holds inherits the new list.
  const DWORD r = ::SetNamedSecurityInfoW(w->data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, acl.acl(), nullptr);
  if (r != ERROR_SUCCESS) return win32::windowsPathError("chmod", path, r);
  return {};
}

Error writeFileAtomically(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto wtmp = win32::toUtf16(tmp);
  auto wpath = win32::toUtf16(path);
  if (!wtmp || !wpath) return Error::make(fmt::format("open {}: invalid argument", tmp));
  // Its own list too, not only what the folder passes on.
  PrivateAcl acl;
  if (Error e = acl.build()) return Error::wrap(fmt::format("open {}", tmp), e);
  SECURITY_ATTRIBUTES sa = acl.attributes();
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
