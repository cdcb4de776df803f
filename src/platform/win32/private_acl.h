// Owners and access lists of the folders and files the agent trusts on
// Windows. Each descriptor is built as SDDL text by a plain function (Wine
// keeps no owner or access list for files, so the text is what tests can
// see) and turned into a descriptor for the system calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velto::platform::win32 {

// Accounts as SDDL names them.
inline constexpr const char* SddlSystem = "SY";
inline constexpr const char* SddlAdministrators = "BA";
inline constexpr const char* SddlUsers = "BU";
inline constexpr const char* SddlNetworkService = "NS";

// Rights in SDDL: full control; modify (read, write, run, delete: what
// icacls calls M); read and run.
inline constexpr const char* RightsFull = "FA";
inline constexpr const char* RightsModify = "0x1301bf";
inline constexpr const char* RightsReadRun = "0x1200a9";

struct Grant {
  std::string account;  // an SDDL account name or a SID ("S-1-5-20")
  std::string rights;
};

// A folder owned by `owner` with a protected list: SYSTEM and the
// administrators full control, then `more`, each inherited by every file and
// folder inside.
std::string folderSddl(std::string_view owner, const std::vector<Grant>& more = {});

// A file's protected list: SYSTEM and the administrators full control, the
// readers read access; owned by the administrators.
std::string configFileSddl(const std::vector<std::string>& readers);

// The data folder as the installer sets it up for the service's account
// (empty: LocalSystem, which needs nothing beyond SYSTEM's entry): owned by
// the administrators; the account may change what is inside.
std::string dataFolderSddl(const std::string& serviceAccount);

// The install folder: owned by the administrators, SYSTEM and the
// administrators full control, the service's account (empty: LocalSystem)
// modify, since it replaces its own programs when it updates itself, and
// the users read and run.
std::string installFolderSddl(const std::string& serviceAccount);

// A security descriptor made from SDDL text.
class Descriptor {
 public:
  static Result<Descriptor> fromSddl(std::string_view sddl);
  Descriptor() = default;
  Descriptor(Descriptor&& other) noexcept : sd_(other.sd_) { other.sd_ = nullptr; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  PSECURITY_DESCRIPTOR get() const { return sd_; }
  PSID owner() const;
  PACL dacl() const;
  // For creating a file or folder with it; `inherit` lets a child process
  // inherit the handle.
  SECURITY_ATTRIBUTES attributes(bool inherit = false) const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, inherit ? TRUE : FALSE};
  }
  // The owner and list as SDDL text.
  Result<std::string> sddl() const;

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// This process's account as a SID string, and whether the administrators
// may be made owner of what it creates (SYSTEM and elevated administrators).
struct ProcessAccount {
  std::string sid;
  bool administrator = false;
};
Result<ProcessAccount> processAccount();

// The descriptor of this process's private folders and files: SYSTEM, the
// administrators and the process's own account full control; owned by the
// administrators where the process may say so, otherwise by its account.
std::string privateSddl(const ProcessAccount& self);
Result<Descriptor> privateDescriptor(const ProcessAccount& self);

// The accounts a folder may belong to and be changed by for this process:
// SYSTEM, the administrators and its own account.
std::vector<std::string> trustedAccounts(const ProcessAccount& self);

// Why the descriptor lets someone outside `trusted` (SIDs or SDDL names)
// change the folder or what is in it, worded to follow "the folder PATH":
// "belongs to NAME", "may be changed by NAME" (the right to write, delete,
// or change the list or the owner), "has no access list: ...". Empty when
// only the trusted accounts can.
std::string untrustedBecause(PSECURITY_DESCRIPTOR sd, const std::vector<std::string>& trusted);

// The folder at `path`, made with `sd` when missing (with missing parents).
// An existing folder that untrustedBecause() rejects is never used as found:
// it is moved aside to PATH.untrusted-STAMP (with a line saying so) and a new
// one made; when it cannot be moved, an error names the owner. With
// `resetExisting`, an accepted folder gets the owner and list of `sd`.
// `movedTo`, when given, receives where a rejected folder went.
Error makeTrustedFolder(const std::string& path, const Descriptor& sd, const std::vector<std::string>& trusted,
                        bool resetExisting, std::string* movedTo = nullptr);

// Sets the owner and list of `sd` on a file or folder; the privileges to
// take ownership and restore files are enabled first, for what belongs to
// someone else.
Error setSecurity(const std::string& path, const Descriptor& sd);

// Gives the file or folder the owner of `sd` and only what it inherits from
// its folder (its own entries go).
Error resetToInherited(const std::string& path, const Descriptor& sd);

}  // namespace velto::platform::win32
