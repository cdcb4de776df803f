/*
 * Builds security descriptors from SDDL text, judges whether accounts outside a trusted list could
 * change an existing folder, and applies descriptors to files and folders. makeTrustedFolder joins
 * these: it creates a folder with its access list already in place, or examines the one it finds
 * and either keeps it or renames it aside. Changing an existing object goes owner first and access
 * list second, because being the owner is what permits the second step.
 */
#include "platform/win32/private_acl.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/path.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform::win32 {
namespace {

constexpr const char* SidLocalSystemText = "S-1-5-18";
// CREATOR OWNER: an entry for it only ever grants the creator of what is
// made inside, who had to be allowed to write there.
constexpr const char* SidCreatorOwnerText = "S-1-3-0";

// The rights that change a folder, what is in it, or who may: writing,
// adding, deleting, and changing the list or the owner.
constexpr ACCESS_MASK changeRights = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED |
                                     FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES;

// The security calls used here return memory that must go back through LocalFree; holding it in a
// LocalPtr does so on every return path.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

// The account is a SID in text form or an SDDL alias such as BA, not a DOMAIN\name.
Result<LocalPtr> sidOf(const std::string& account) {
  auto w = toUtf16(account);
  if (!w) return w.error();
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(w->c_str(), &sid)) {
    return Error::wrap("invalid account " + account, windowsError(::GetLastError()));
  }
  return LocalPtr(sid);
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  LocalPtr hold(text);
  return fromUtf16(text);
}

// "DOMAIN\name" where the system knows the account, its SID otherwise.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  // Counted in characters. A name that does not fit makes the lookup fail, and the SID text is
  // used.
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return sidText(sid);
  const std::string n = fromUtf16(name), d = fromUtf16(domain);
  return d.empty() ? n : d + "\\" + n;
}

// The SID an allowing entry grants to, and its rights; null for entries
// that allow nothing (denials, audits, labels). Entries for object types
// (directory objects, never files) give no SID here: they count as others.
PSID allowedSid(const ACE_HEADER* ace, ACCESS_MASK& mask, bool& objectEntry) {
  // The mask is left alone for entries that allow nothing, so the caller must set it to 0
  // beforehand.
  objectEntry = false;
  switch (ace->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      const auto* a = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
      mask = a->Mask;
      // The SID is stored inside the entry itself, starting at SidStart. The pointer is borrowed
      // and lasts only as long as the access list.
      return const_cast<DWORD*>(&a->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      mask = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(ace)->Mask;
      objectEntry = true;
      return nullptr;
    default:
      return nullptr;
  }
}

// Makes the calls that follow may take over what belongs to others, where
// the account holds the privileges (administrators and SYSTEM do).
void enableOwnershipPrivileges() {
  // Failures are passed over: without the privileges, the later call that sets the owner reports
  // the refusal. What is enabled here stays enabled for the process.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
  }
  ::CloseHandle(token);
}

Result<LocalPtr> securityOf(const std::wstring& path, const std::string& shown) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Asks for just the owner and the access list, the two parts untrustedBecause reads.
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return windowsPathError("read access", shown, rc);
  return LocalPtr(sd);
}

std::string utcStamp() {
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  // The stamp resolves to one second, so two moves within the same second ask for the same name;
  // moveAside then adds a number.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// Renames the folder to PATH.untrusted-STAMP (-N when taken); the new name.
Result<std::string> moveAside(const std::string& path) {
  auto from = toUtf16(path);
  if (!from) return from.error();
  const std::string base = path + ".untrusted-" + utcStamp();
  DWORD err = ERROR_SUCCESS;
  for (int n = 1; n <= 20; ++n) {
    const std::string to = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto wto = toUtf16(to);
    if (!wto) return wto.error();
    // Without flags the call does not replace an existing target. A taken name leads to the next
    // one, from the base through -2 up to -20; any other error ends the loop, since another name
    // would not help.
    if (::MoveFileExW(from->c_str(), wto->c_str(), 0)) return to;
    err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) break;
  }
  return windowsError(err);
}

// Climbs to the nearest existing ancestor, then creates folders on the way back. For C:\a\b\c with
// only C:\a present it makes C:\a\b and leaves C:\a\b\c to the caller. Ancestors that exist keep
// their own access lists.
Error mkdirParents(const std::string& path, const Descriptor& sd) {
  const std::string parent = dirOf(path);
  // A path that is its own parent, such as a root, ends the recursion.
  if (parent == path || parent == ".") return {};
  auto w = toUtf16(parent);
  if (!w) return Error::make(fmt::format("mkdir {}: {}", parent, w.error()));
  const DWORD a = ::GetFileAttributesW(w->c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return windowsPathError("mkdir", parent, ERROR_ALREADY_EXISTS);
  }
  if (Error e = mkdirParents(parent, sd)) return e;
  SECURITY_ATTRIBUTES sa = sd.attributes();
  if (!::CreateDirectoryW(w->c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return windowsPathError("mkdir", parent, ::GetLastError());
  }
  return {};
}

}  // namespace

std::string folderSddl(std::string_view owner, const std::vector<Grant>& more) {
  // O: names the owner and D:P a protected list, which takes nothing from the parent folder. OICI
  // passes each entry on to files and subfolders. SYSTEM (SY) and administrators (BA) get full
  // access (FA) in every case; further grants come after them.
  std::string s = fmt::format("O:{}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", owner);
  for (const Grant& g : more) s += fmt::format("(A;OICI;{};;;{})", g.rights, g.account);
  return s;
}

std::string configFileSddl(const std::vector<std::string>& readers) {
  // Reads as owner BA followed by D:P. The entries carry no OICI because a file has nothing to
  // pass them on to, and readers get FR, reading only.
  std::string s = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  for (const std::string& r : readers) s += fmt::format("(A;;FR;;;{})", r);
  return s;
}

std::string dataFolderSddl(const std::string& serviceAccount) {
  // An empty account means no extra grant, leaving SYSTEM and the administrators.
  if (serviceAccount.empty()) return folderSddl(SddlAdministrators);
  return folderSddl(SddlAdministrators, {{serviceAccount, RightsModify}});
}

std::string installFolderSddl(const std::string& serviceAccount) {
  std::vector<Grant> more;
  if (!serviceAccount.empty()) more.push_back({serviceAccount, RightsModify});
  // All entries allow, so their order does not change the access they give.
  more.push_back({SddlUsers, RightsReadRun});
  return folderSddl(SddlAdministrators, more);
}

Result<Descriptor> Descriptor::fromSddl(std::string_view sddl) {
  auto w = toUtf16(sddl);
  if (!w) return w.error();
  Descriptor d;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(w->c_str(), SDDL_REVISION_1, &d.sd_, nullptr)) {
    return Error::wrap(fmt::format("invalid security descriptor {}", sddl), windowsError(::GetLastError()));
  }
  return d;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test, assigning an object to itself would free the block it is about to keep.
  if (this != &other) {
    if (sd_) ::LocalFree(sd_);
    sd_ = other.sd_;
    // Leaves the source empty, so its destructor does not free the block a second time.
    other.sd_ = nullptr;
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (sd_) ::LocalFree(sd_);
}

// The pointer leads into the descriptor's own block and must not be freed or outlive it.
PSID Descriptor::owner() const {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!sd_ || !::GetSecurityDescriptorOwner(sd_, &owner, &defaulted)) return nullptr;
  return owner;
}

// Null stands both for no list and for a null list. Windows takes a null list as full access for
// everyone, so a descriptor passed to setSecurity needs a D: part with a real list.
PACL Descriptor::dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!sd_ || !::GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
  return acl;
}

Result<std::string> Descriptor::sddl() const {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd_, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return windowsError(::GetLastError());
  }
  LocalPtr hold(text);
  return fromUtf16(text);
}

Result<ProcessAccount> processAccount() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return windowsError(::GetLastError());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call only obtains the size, since the SID follows the structure and varies in
  // length. The fallback keeps the buffer large enough for the structure if no size came back.
  std::vector<std::uint8_t> user(size ? size : sizeof(TOKEN_USER));
  const BOOL ok = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  // Saved at once, because CloseHandle may overwrite it.
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return windowsError(err);
  ProcessAccount self;
  self.sid = sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  auto admins = sidOf(SddlAdministrators);
  if (!admins) return admins.error();
  BOOL member = FALSE;
  // Only enabled groups count, so an administrator running without elevation is not one here.
  self.administrator = ::CheckTokenMembership(nullptr, admins->get(), &member) && member;
  return self;
}

std::string privateSddl(const ProcessAccount& self) {
  std::vector<Grant> more;
  // SYSTEM already has full access from folderSddl, so it needs no second entry.
  if (self.sid != SidLocalSystemText) more.push_back({self.sid, RightsFull});
  // An ordinary process generally may not make the administrators group an owner, so it names
  // itself.
  return folderSddl(self.administrator ? std::string_view(SddlAdministrators) : std::string_view(self.sid), more);
}

Result<Descriptor> privateDescriptor(const ProcessAccount& self) { return Descriptor::fromSddl(privateSddl(self)); }

std::vector<std::string> trustedAccounts(const ProcessAccount& self) { return {SddlSystem, SddlAdministrators, self.sid}; }

// Returns a phrase that continues "the folder ...", or an empty string when neither the owner nor
// an entry gives cause for distrust.
std::string untrustedBecause(PSECURITY_DESCRIPTOR sd, const std::vector<std::string>& trusted) {
  std::vector<LocalPtr> sids;
  for (const std::string& t : trusted) {
    // An account that does not parse is left out, which can only make the check stricter.
    if (auto s = sidOf(t)) sids.push_back(std::move(s).value());
  }
  auto creatorOwner = sidOf(SidCreatorOwnerText);
  const auto isTrusted = [&](PSID sid) {
    if (creatorOwner && ::EqualSid(sid, creatorOwner->get())) return true;
    for (const LocalPtr& s : sids) {
      if (::EqualSid(sid, s.get())) return true;
    }
    return false;
  };
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner) return "has no owner";
  if (!isTrusted(owner)) return "belongs to " + accountName(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // A null list lets everyone in, whereas a list with no entries lets nobody in and passes the
  // loop below.
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    return "has no access list: anyone may change it";
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return "has an unreadable access list";
    ACCESS_MASK mask = 0;
    bool objectEntry = false;
    PSID sid = allowedSid(static_cast<const ACE_HEADER*>(ace), mask, objectEntry);
    // Skips entries that only let others read, and denials, whose mask is still 0. Inheritance
    // flags are not looked at, so an entry meant only for what is inside the folder counts too.
    if ((mask & changeRights) == 0) continue;
    if (objectEntry) return "may be changed through an entry for an object type";
    if (sid && !isTrusted(sid)) return "may be changed by " + accountName(sid);
  }
  return {};
}

Error makeTrustedFolder(const std::string& path, const Descriptor& sd, const std::vector<std::string>& trusted,
                        bool resetExisting, std::string* movedTo) {
  auto w = toUtf16(path);
  if (!w) return Error::make(fmt::format("mkdir {}: {}", path, w.error()));
  if (Error e = mkdirParents(path, sd)) return e;
  // Someone may make the folder again between the move and the new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD a = ::GetFileAttributesW(w->c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return windowsPathError("mkdir", path, ERROR_ALREADY_EXISTS);
      std::string reason;
      // A link is refused whatever its access list says, because it can lead to a place that list
      // does not protect.
      if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        reason = "is a link";
      } else {
        auto found = securityOf(*w, path);
        if (!found) return found.error();
        reason = untrustedBecause(found->get(), trusted);
      }
      // A trusted folder is kept with its content. resetExisting decides whether its owner and
      // list are set anew or left as found.
      if (reason.empty()) return resetExisting ? setSecurity(path, sd) : Error{};
      auto aside = moveAside(path);
      if (!aside) {
        return Error::make(fmt::format("mkdir {}: the folder {} and cannot be moved aside ({}): remove it", path,
                                       reason, aside.error().message()),
                           ErrorKind::PermissionDenied);
      }
      log::printf("Warning: the folder {} {}: moved aside to {}, its content is not used; a new one is made", path,
                  reason, *aside);
      // Written only when something was moved; a second move in the same call overwrites the first
      // name.
      if (movedTo) *movedTo = *aside;
    }
    // The list is given at creation, so the folder never exists with weaker inherited rights.
    SECURITY_ATTRIBUTES sa = sd.attributes();
    if (::CreateDirectoryW(w->c_str(), &sa)) return {};
    const DWORD err = ::GetLastError();
    // Only a folder that appeared in the meantime is worth another round, where it is examined
    // like any other.
    if (err != ERROR_ALREADY_EXISTS) return windowsPathError("mkdir", path, err);
  }
  return windowsPathError("mkdir", path, ERROR_ALREADY_EXISTS);
}

namespace {

// The owner of `sd` on the path, with the privileges that let the process
// take what belongs to someone else; then, as owner, it may set the list
// whatever the old one said.
Error takeOwnership(std::wstring& wpath, const std::string& path, const Descriptor& sd) {
  enableOwnershipPrivileges();
  PSID owner = sd.owner();
  // A descriptor without an owner leaves the present owner in place.
  if (!owner) return {};
  const DWORD rc =
      ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return windowsPathError("chown", path, rc);
  return {};
}

Error setList(std::wstring& wpath, const std::string& path, SECURITY_INFORMATION info, PACL acl) {
  const DWORD rc = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, info, nullptr, nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) return windowsPathError("chmod", path, rc);
  return {};
}

}  // namespace

Error setSecurity(const std::string& path, const Descriptor& sd) {
  auto w = toUtf16(path);
  if (!w) return Error::make(fmt::format("chmod {}: {}", path, w.error()));
  if (Error e = takeOwnership(*w, path, sd)) return e;
  // Stays 0 if the query fails, and the list is then applied as unprotected.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd.get(), &control, &revision);
  // Protection is a flag of the descriptor, not of the list, so it must be passed on separately.
  // With D:P, entries inherited from the parent are dropped; without it they are added to the
  // given ones.
  const SECURITY_INFORMATION protection =
      (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  return setList(*w, path, DACL_SECURITY_INFORMATION | protection, sd.dacl());
}

// Only the owner is taken from the descriptor; its access list is not used.
Error resetToInherited(const std::string& path, const Descriptor& sd) {
  auto w = toUtf16(path);
  if (!w) return Error::make(fmt::format("chmod {}: {}", path, w.error()));
  if (Error e = takeOwnership(*w, path, sd)) return e;
  // An empty list that is not protected: only what the folder passes on.
  ACL empty;
  // The size covers just the header, which is all a list without entries needs.
  if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return windowsPathError("chmod", path, ::GetLastError());
  return setList(*w, path, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, &empty);
}

}  // namespace velto::platform::win32
