// The access list of the agent's private files and folders on Windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "platform/win32/win_error.h"

namespace velto::platform::win32 {

// SYSTEM, Administrators and the account this process runs as, each with
// full control, inherited by files and folders inside; nothing from above.
class PrivateAcl {
 public:
  Error build() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return win32::windowsError(::GetLastError());
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const BOOL ok = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    const DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) return win32::windowsError(err);
    if (Error e = wellKnown(WinLocalSystemSid, system_)) return e;
    if (Error e = wellKnown(WinBuiltinAdministratorsSid, admins_)) return e;
    PSID self = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    std::vector<PSID> sids = {system_.data(), admins_.data()};
    if (!::EqualSid(self, system_.data()) && !::EqualSid(self, admins_.data())) sids.push_back(self);
    DWORD aclSize = sizeof(ACL);
    for (PSID s : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(s);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) return win32::windowsError(::GetLastError());
    for (PSID s : sids) {
      if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, s)) {
        return win32::windowsError(::GetLastError());
      }
    }
    if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return win32::windowsError(::GetLastError());
    }
    return {};
  }

  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  // For creating a file or folder with the list; `inherit` lets a child
  // process inherit the handle.
  SECURITY_ATTRIBUTES attributes(bool inherit = false) {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd_, inherit ? TRUE : FALSE};
  }

 private:
  static Error wellKnown(WELL_KNOWN_SID_TYPE type, std::vector<std::uint8_t>& out) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    out.resize(size);
    if (!::CreateWellKnownSid(type, nullptr, out.data(), &size)) return win32::windowsError(::GetLastError());
    return {};
  }

  std::vector<std::uint8_t> user_;
  std::vector<std::uint8_t> system_;
  std::vector<std::uint8_t> admins_;
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR sd_{};
};

}  // namespace velto::platform::win32
