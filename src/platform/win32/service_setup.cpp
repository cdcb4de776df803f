/*
 * Installs, removes and reads back a Windows service, and sets the owners and access lists of the
 * folders and files that go with it. installService changes an existing service or creates a new
 * one, then applies description, recovery and permissions through the same handle; a failure on
 * the way leaves the earlier steps in place. The folder functions build a descriptor from SDDL
 * text and pass it to takeOverTree, which lists the whole tree before it changes anything in it.
 * Windows calls that return data of varying size are mostly made twice, first for the size and
 * then for the content.
 */
#include "platform/win32/service_setup.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/log.h"
#include "platform/win32/private_acl.h"
#include "platform/win32/sc_handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform::win32 {
namespace {

// An existing service opened for `access` (NotFound when there is none).
struct Opened {
  // Members are destroyed in reverse order, so the service handle closes before the manager it
  // came from.
  ScHandle scm{nullptr};
  ScHandle svc{nullptr};
};

// The cause's kind is carried over to the new message, which lets removeService still recognise
// NotFound.
Error failure(std::string_view what, DWORD code) {
  // Windows' own text for it names nothing to do.
  if (code == ERROR_SERVICE_MARKED_FOR_DELETE) return Error::make(fmt::format("{}: {}", what, markedForDeletionAdvice()));
  const Error cause = windowsError(code);
  return Error::make(fmt::format("{}: {}", what, cause.message()), cause.kind());
}

// When this fails halfway, `out` may already hold the manager handle; its destructor closes it.
Error openExisting(const std::string& name, DWORD access, Opened& out) {
  auto wname = toUtf16(name);
  if (!wname) return wname.error();
  out.scm.h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!out.scm.h) return failure("cannot open the service manager", ::GetLastError());
  out.svc.h = ::OpenServiceW(out.scm.h, wname->c_str(), access);
  if (!out.svc.h) return failure("cannot open the service", ::GetLastError());
  return {};
}

// Memory the security functions hand out with LocalAlloc.
struct LocalMem {
  // Owns one block and must not be copied, since both copies would free it. Fill it once: an
  // earlier pointer is not released when a new one is stored.
  void* p = nullptr;
  ~LocalMem() {
    if (p) ::LocalFree(p);
  }
};

// The service manager's times are 32-bit counts: longer ones become its largest.
DWORD dword(std::int64_t count) { return static_cast<DWORD>(std::clamp<std::int64_t>(count, 0, MAXDWORD)); }

// Each delay becomes one restart, in order: the first failure uses the first delay, the second the
// next, and further failures repeat the last. Windows counts the delays in milliseconds but the
// reset period, after which the failure count starts again at zero, in seconds.
Error setFailureActions(SC_HANDLE svc, const ServiceSetup& s) {
  std::vector<SC_ACTION> actions;
  for (const auto delay : s.restartDelays) actions.push_back(SC_ACTION{SC_ACTION_RESTART, dword(delay.count())});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = dword(s.resetPeriod.count());
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.empty() ? nullptr : actions.data();
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return failure("cannot set the recovery actions", ::GetLastError());
  }
  // Without this flag Windows runs the recovery actions only when the process ends without having
  // reported that it stopped; with it, also when the service reports a stop with a non-zero exit
  // code.
  SERVICE_FAILURE_ACTIONS_FLAG flag{s.actionsOnErrorStop ? TRUE : FALSE};
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    const DWORD code = ::GetLastError();
    // Windows has the level since Vista; Wine does not know it.
    if (code != ERROR_INVALID_LEVEL) return failure("cannot set the recovery for stops with an error", code);
    log::printf("Warning: the service manager keeps no recovery for stops with an error: {}", windowsErrorText(code));
  }
  return {};
}

// The returned pointer belongs to `holder` and is valid only as long as that lives.
Result<PSID> sidFromString(const std::string& sid, LocalMem& holder) {
  auto w = toUtf16(sid);
  if (!w) return w.error();
  PSID p = nullptr;
  if (!::ConvertStringSidToSidW(w->c_str(), &p)) return failure("invalid account " + sid, ::GetLastError());
  holder.p = p;
  return p;
}

// Adds an allowing entry for each SID to an access list; the old list stays
// the caller's, the new one is returned in `out`.
Error grantInAcl(PACL old, const std::vector<std::string>& sids, DWORD rights, DWORD inheritance, LocalMem& out) {
  // The entries below carry bare pointers to the SIDs, so the holders have to stay alive until
  // SetEntriesInAclW has read them.
  std::vector<LocalMem> holders(sids.size());
  std::vector<EXPLICIT_ACCESSW> entries(sids.size());
  for (std::size_t i = 0; i < sids.size(); ++i) {
    auto sid = sidFromString(sids[i], holders[i]);
    if (!sid) return sid.error();
    entries[i].grfAccessPermissions = rights;
    // GRANT_ACCESS adds to the rights an account already has in the old list, where SET_ACCESS
    // would replace them.
    entries[i].grfAccessMode = GRANT_ACCESS;
    entries[i].grfInheritance = inheritance;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // With TRUSTEE_IS_SID this field holds the SID pointer in spite of its string type, hence the
    // cast.
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(*sid);
  }
  PACL acl = nullptr;
  // This call returns its error code directly, so GetLastError is not consulted.
  const DWORD rc = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), old, &acl);
  if (rc != ERROR_SUCCESS) return failure("cannot build the access list", rc);
  out.p = acl;
  return {};
}

// Reads the service's current list, adds the SIDs and writes the result back, so entries already
// there stay. No SIDs means the permissions are left untouched. The handle needs READ_CONTROL for
// the first half and WRITE_DAC for the second.
Error setControllers(SC_HANDLE svc, const std::vector<std::string>& sids) {
  if (sids.empty()) return {};
  DWORD needed = 0;
  ::QueryServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : 1);
  if (!::QueryServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, buf.data(), static_cast<DWORD>(buf.size()),
                                    &needed)) {
    return failure("cannot read the service's permissions", ::GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(buf.data(), &present, &dacl, &defaulted);
  LocalMem acl;
  // `dacl` points into `buf`, which therefore has to outlive this call.
  if (Error err = grantInAcl(present ? dacl : nullptr, sids, ServiceControllerRights, NO_INHERITANCE, acl)) return err;
  // The descriptor read above is one packed block that cannot take a longer list, so a new one is
  // built around it. It only points to the list, so `acl` must live until the permissions are set;
  // the owner is not part of the request and stays.
  SECURITY_DESCRIPTOR sd;
  ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&sd, TRUE, static_cast<PACL>(acl.p), FALSE);
  if (!::SetServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, &sd)) {
    return failure("cannot set the service's permissions", ::GetLastError());
  }
  return {};
}

}  // namespace

// Returns true when the service was created and false when an existing one was changed. All texts
// are converted before the manager is opened, so one that is not valid fails with nothing changed.
Result<bool> installService(const ServiceSetup& s) {
  auto name = toUtf16(s.name);
  if (!name) return name.error();
  auto display = toUtf16(s.displayName.empty() ? s.name : s.displayName);
  if (!display) return display.error();
  auto command = toUtf16(s.commandLine);
  if (!command) return command.error();
  auto account = toUtf16(s.account);
  if (!account) return account.error();
  auto description = toUtf16(s.description);
  if (!description) return description.error();

  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm.h) return failure("cannot open the service manager", ::GetLastError());

  const DWORD start = s.automaticStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  // Built-in accounts take an empty password; LocalSystem is no account name.
  const wchar_t* accountName = s.account.empty() ? nullptr : account->c_str();
  // SERVICE_START is needed although nothing is started here: Windows demands it of a handle that
  // sets a restart as recovery action. READ_CONTROL and WRITE_DAC are for setControllers.
  constexpr DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START | READ_CONTROL | WRITE_DAC;
  bool created = false;
  ScHandle svc(::OpenServiceW(scm.h, name->c_str(), access));
  if (svc.h) {
    // For an existing service a null account means "keep the present one", so going back to
    // LocalSystem has to name it. CreateServiceW below takes null as LocalSystem.
    if (!::ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, command->c_str(),
                                nullptr, nullptr, nullptr, accountName ? accountName : L"LocalSystem", L"",
                                display->c_str())) {
      return failure("cannot change the service", ::GetLastError());
    }
  } else {
    const DWORD openError = ::GetLastError();
    // Only a service that does not exist leads on to creation; another failure, such as access
    // denied, is reported as it is.
    if (openError != ERROR_SERVICE_DOES_NOT_EXIST) return failure("cannot open the service", openError);
    svc.h = ::CreateServiceW(scm.h, name->c_str(), display->c_str(), access, SERVICE_WIN32_OWN_PROCESS, start,
                             SERVICE_ERROR_NORMAL, command->c_str(), nullptr, nullptr, nullptr, accountName, L"");
    if (!svc.h) return failure("cannot create the service", ::GetLastError());
    created = true;
  }

  SERVICE_DESCRIPTIONW desc{description->empty() ? nullptr : description->data()};
  if (!::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return failure("cannot set the service's description", ::GetLastError());
  }
  if (Error err = setFailureActions(svc.h, s)) return err;
  if (Error err = setControllers(svc.h, s.controllers)) return err;
  return created;
}

// True means the service was there and is now deleted or marked for it, false that there was none.
// Windows drops a marked service once it has stopped and the last handle to it is closed,
// including the one held here until return.
Result<bool> removeService(const std::string& name) {
  Opened o;
  if (Error err = openExisting(name, DELETE, o)) {
    if (err.is(ErrorKind::NotFound)) return false;
    return err;
  }
  if (!::DeleteService(o.svc.h)) {
    const DWORD code = ::GetLastError();
    // An earlier removal is still waiting for open handles, so the goal is already reached.
    if (code == ERROR_SERVICE_MARKED_FOR_DELETE) return true;
    return failure("cannot delete the service", code);
  }
  return true;
}

// Reads back what installService sets, except the controllers, which stay empty in the result.
Result<ServiceSetup> queryServiceSetup(const std::string& name) {
  Opened o;
  if (Error err = openExisting(name, SERVICE_QUERY_CONFIG, o)) return err;
  const SC_HANDLE svc = o.svc.h;

  ServiceSetup s;
  s.name = name;
  DWORD needed = 0;
  ::QueryServiceConfigW(svc, nullptr, 0, &needed);
  // The texts lie in the same buffer behind the structure, and its pointers lead there. The buffer
  // is therefore larger than the structure and has to stay until they are converted.
  std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(svc, cfg, static_cast<DWORD>(buf.size()), &needed)) {
    return failure("cannot read the service's configuration", ::GetLastError());
  }
  s.commandLine = cfg->lpBinaryPathName ? fromUtf16(cfg->lpBinaryPathName) : "";
  s.displayName = cfg->lpDisplayName ? fromUtf16(cfg->lpDisplayName) : "";
  s.automaticStart = cfg->dwStartType == SERVICE_AUTO_START;
  const std::string account = cfg->lpServiceStartName ? fromUtf16(cfg->lpServiceStartName) : "";
  // LocalSystem is returned as an empty account, the form installService expects for it.
  if (account != "LocalSystem" && account != ".\\LocalSystem") s.account = account;

  // Returns the raw bytes of one setting. The structure read from them points into the same bytes,
  // so the caller keeps the vector while using it. The 64 bytes serve when the size query gives
  // nothing.
  const auto config2 = [&](DWORD level) -> Result<std::vector<BYTE>> {
    DWORD n = 0;
    ::QueryServiceConfig2W(svc, level, nullptr, 0, &n);
    std::vector<BYTE> out(n ? n : 64);
    if (!::QueryServiceConfig2W(svc, level, out.data(), static_cast<DWORD>(out.size()), &n)) {
      return failure("cannot read the service's configuration", ::GetLastError());
    }
    return out;
  };
  auto desc = config2(SERVICE_CONFIG_DESCRIPTION);
  if (!desc) return desc.error();
  if (const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc->data()); d->lpDescription) {
    s.description = fromUtf16(d->lpDescription);
  }
  // Wine's manager accepts failure actions but keeps none: they read back
  // as none.
  if (auto actions = config2(SERVICE_CONFIG_FAILURE_ACTIONS)) {
    const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(actions->data());
    s.resetPeriod = std::chrono::seconds(fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions; ++i) {
      // Actions other than a restart are left out, so there can be fewer delays than the service
      // has actions.
      if (fa->lpsaActions[i].Type == SC_ACTION_RESTART) s.restartDelays.emplace_back(fa->lpsaActions[i].Delay);
    }
  } else {
    s.resetPeriod = std::chrono::seconds(0);
  }
  // A level the manager cannot read counts as false and not as an error, in line with
  // setFailureActions, which carries on where the level is unknown.
  auto flag = config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  s.actionsOnErrorStop =
      flag && reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag->data())->fFailureActionsOnNonCrashFailures;
  return s;
}

// Compares only the program at the start of the command line and ignores the arguments. Text that
// cannot be converted, or an empty program, never matches.
bool commandRunsProgram(const std::string& commandLine, const std::string& program) {
  auto cmd = toUtf16(commandLine);
  auto prog = toUtf16(program);
  if (!cmd || !prog || prog->empty()) return false;
  std::wstring_view rest = *cmd;
  while (!rest.empty() && (rest.front() == L' ' || rest.front() == L'\t')) rest.remove_prefix(1);
  std::wstring_view first;
  if (!rest.empty() && rest.front() == L'"') {
    rest.remove_prefix(1);
    // When the closing quote is missing, find returns npos and the whole rest is taken as the
    // path.
    first = rest.substr(0, rest.find(L'"'));
  } else {
    // Unquoted, the path may hold blanks: the program's own length decides
    // where it ends, and an argument may follow.
    if (rest.size() > prog->size() && rest[prog->size()] != L' ' && rest[prog->size()] != L'\t') return false;
    // For the program C:\My App\a.exe, 15 characters long, the command C:\My App\a.exe -run has a
    // blank at index 15, so its first 15 characters are compared. C:\My App\a.exe2 has a 2 there
    // and was turned down above.
    first = rest.substr(0, prog->size());
  }
  // Ignores case but compares plain text: a short name or another spelling of the same path does
  // not match.
  return ::CompareStringOrdinal(first.data(), static_cast<int>(first.size()), prog->data(),
                                static_cast<int>(prog->size()), TRUE) == CSTR_EQUAL;
}

// Gathers all service names first and then reads each service's command line, matching it with
// commandRunsProgram.
Result<std::vector<std::string>> servicesRunningProgram(const std::string& program) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!scm.h) return failure("cannot open the service manager", ::GetLastError());
  std::vector<std::wstring> names;
  std::vector<BYTE> buf(64 * 1024);
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    const BOOL done = ::EnumServicesStatusExW(scm.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                              static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr);
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    // ERROR_MORE_DATA is no failure: the entries that fitted are in the buffer, and `resume` makes
    // the next call continue behind them.
    if (!done && code != ERROR_MORE_DATA) return failure("cannot list the services", code);
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    // The names are copied, since the next round overwrites the buffer they point into.
    for (DWORD i = 0; i < count; ++i) names.emplace_back(entries[i].lpServiceName);
    if (done) break;
    // No entry at all means that not even the next one fits. The buffer then at least doubles,
    // from 64 KiB to 128 KiB the first time, so that the loop does not repeat the same call for
    // ever.
    if (count == 0) buf.resize(std::max<std::size_t>(buf.size() * 2, needed));
  }
  std::vector<std::string> out;
  std::vector<BYTE> config;
  for (const auto& name : names) {
    // One that went meanwhile, or that this account may not read, is not ours to find.
    ScHandle svc(::OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_CONFIG));
    if (!svc.h) continue;
    DWORD needed = 0;
    ::QueryServiceConfigW(svc.h, nullptr, 0, &needed);
    config.assign(std::max<std::size_t>(needed, sizeof(QUERY_SERVICE_CONFIGW)), 0);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
    if (!::QueryServiceConfigW(svc.h, cfg, static_cast<DWORD>(config.size()), &needed)) continue;
    if (cfg->lpBinaryPathName && commandRunsProgram(fromUtf16(cfg->lpBinaryPathName), program)) {
      out.push_back(fromUtf16(name));
    }
  }
  return out;
}

std::string markedForDeletionAdvice() {
  return "Windows has marked the service for deletion and removes it only once every program that has it open lets "
         "go: close the Services console (services.msc), the Event Viewer and any other tool showing services (Task "
         "Manager, Process Explorer), then run velto-etl again; signing out, or a restart, also lets go of it";
}

// Replaces the file's list and does not add to it: a reader from an earlier call who is missing in
// `readers` loses that entry.
Error restrictFileAccess(const std::string& path, const std::vector<std::string>& readers) {
  auto sd = Descriptor::fromSddl(configFileSddl(readers));
  if (!sd) return sd.error();
  if (Error err = setSecurity(path, *sd)) return Error::wrap("restrict access", err);
  return {};
}

namespace {

// Every file and folder below `dir` (none through links: one is refused),
// folders before what they hold.
Error listTree(const std::string& dir, std::vector<std::string>& out) {
  auto pattern = toUtf16(dir + "\\*");
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(pattern->c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return windowsPathError("open", dir, ::GetLastError());
  Error err;
  // Subfolders are visited only after this search is closed, so one search handle is open at a
  // time however deep the tree is. The direct contents of a folder come first: a\x and a\y, then
  // a\x\1.
  std::vector<std::string> folders;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::string path = dir + "\\" + fromUtf16(name);
    // Setting the owner or list of a link sets them on what it points to.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Leaves the loop by break and not by return, so that the search handle is still closed.
      err = Error::make(fmt::format("{} is a link: remove it, then install again", path));
      break;
    }
    out.push_back(path);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folders.push_back(path);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  if (err) return err;
  for (const std::string& f : folders) {
    if (Error e = listTree(f, out)) return e;
  }
  return {};
}

// Compares the text without regard to case and resolves nothing. In takeOverTree `keep` must
// therefore be spelled as listTree builds its paths: the same `dir`, a backslash, then the name. A
// path that cannot be converted equals nothing.
bool samePath(const std::string& a, const std::string& b) {
  auto wa = toUtf16(a), wb = toUtf16(b);
  return wa && wb && ::CompareStringOrdinal(wa->c_str(), -1, wb->c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Gives `dir` the descriptor and everything in it but `keep` the same owner
// and only what it inherits from `dir`.
Error takeOverTree(const std::string& dir, const Descriptor& sd, const std::string& keep) {
  // Listing comes first so that a link anywhere inside ends the call before an owner or list has
  // been changed.
  std::vector<std::string> inside;
  if (Error err = listTree(dir, inside)) return err;
  // The folder gets its list before its contents are reset, because they inherit from it;
  // listTree's order then does the same for each subfolder.
  if (Error err = setSecurity(dir, sd)) return err;
  for (const std::string& p : inside) {
    // Only the path itself is skipped: if it is a folder, what lies in it is still reset.
    if (!keep.empty() && samePath(p, keep)) continue;
    if (Error err = resetToInherited(p, sd)) return err;
  }
  return {};
}

}  // namespace

// The folder must already exist, since listing a missing one fails; prepareDataFolder, in
// contrast, creates its folder.
Error protectInstallFolder(const std::string& dir, const std::string& serviceAccount, const std::string& keep) {
  auto sd = Descriptor::fromSddl(installFolderSddl(serviceAccount));
  if (!sd) return sd.error();
  return takeOverTree(dir, *sd, keep);
}

Error prepareDataFolder(const std::string& dir, const std::string& serviceAccount, std::string* movedTo) {
  auto sd = Descriptor::fromSddl(dataFolderSddl(serviceAccount));
  if (!sd) return sd.error();
  // The installer runs as an administrator: what its account made is as
  // good as what the administrators made.
  auto self = processAccount();
  if (!self) return self.error();
  std::vector<std::string> trusted = trustedAccounts(*self);
  // A folder from an earlier installation may belong to the service's account or be writable by
  // it; without this entry it would be moved aside as untrusted.
  if (!serviceAccount.empty()) trusted.push_back(serviceAccount);
  if (Error err = makeTrustedFolder(dir, *sd, trusted, /*resetExisting=*/true, movedTo)) return err;
  // What the trusted accounts left inside now follows the folder's list: the
  // service's account may write in staging and backup folders made before.
  return takeOverTree(dir, *sd, {});
}

Result<FileAccess> readFileAccess(const std::string& path) {
  auto wpath = toUtf16(path);
  if (!wpath) return wpath.error();
  PACL dacl = nullptr;
  LocalMem sd;
  // `dacl` points into the descriptor, so only `sd` is freed.
  const DWORD rc = ::GetNamedSecurityInfoW(wpath->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &sd.p);
  if (rc != ERROR_SUCCESS) return windowsPathError("read access", path, rc);
  FileAccess out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Protected means that the file takes over no entries from its folder.
  if (::GetSecurityDescriptorControl(sd.p, &control, &revision)) out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  LocalMem text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.p, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              reinterpret_cast<LPWSTR*>(&text.p), nullptr)) {
    return failure("cannot read the access list", ::GetLastError());
  }
  const std::string sddl = fromUtf16(static_cast<const wchar_t*>(text.p));
  // Each entry is one group in parentheses; the search goes on behind the last opening one and
  // ends at a group that is not closed.
  for (std::size_t at = sddl.find('('); at != std::string::npos; at = sddl.find('(', at + 1)) {
    const std::size_t end = sddl.find(')', at);
    if (end == std::string::npos) break;
    const std::string entry = sddl.substr(at, end - at + 1);
    // Only the file's own entries: inherited ones carry the ID flag.
    const std::size_t flagsAt = entry.find(';') + 1;
    // The flags lie between the first and second semicolon. In (A;ID;FA;;;SY) they start at index
    // 3 and end before index 5, giving ID, so the entry is skipped; in (A;;FA;;;BA) they are empty
    // and the entry is kept.
    const std::string flags = entry.substr(flagsAt, entry.find(';', flagsAt) - flagsAt);
    if (flags.find("ID") == std::string::npos) out.entries.push_back(entry);
  }
  return out;
}

}  // namespace velto::platform::win32
