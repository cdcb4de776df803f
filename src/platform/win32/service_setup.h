// Installing a Windows service and locking down the files it keeps secrets
// in: what the manager's install and uninstall do through the Service
// Control Manager and the file system's access control lists.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace velto::platform::win32 {

// Well-known accounts by their security identifiers.
inline constexpr const char* SidLocalSystem = "S-1-5-18";
inline constexpr const char* SidNetworkService = "S-1-5-20";
inline constexpr const char* SidAdministrators = "S-1-5-32-544";

// The rights a controlling account (ServiceSetup::controllers) gets on the
// service: see and drive it.
inline constexpr DWORD ServiceControllerRights =
    SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE | READ_CONTROL;

struct ServiceSetup {
  std::string name;
  std::string displayName;
  std::string description;
  // The whole command line; a program path with blanks must be quoted.
  std::string commandLine;
  // The account it runs as ("NT AUTHORITY\NetworkService", ...); empty for
  // LocalSystem. Built-in accounts need no password.
  std::string account;
  // Started with the system.
  bool automaticStart = true;
  // What follows a failure: a restart after each delay in turn, the last
  // one repeated, the count starting over after resetPeriod without one.
  std::vector<std::chrono::milliseconds> restartDelays;
  std::chrono::seconds resetPeriod{86400};
  // The failure actions also follow a stop with a non-zero exit code, not
  // only a crash. A service manager without this setting (Wine's) gets a
  // warning in the log instead; read back, it is then false.
  bool actionsOnErrorStop = true;
  // Accounts (SIDs) that may query, start and stop the service besides the
  // administrators and SYSTEM.
  std::vector<std::string> controllers;
};

// Creates the service, or brings an existing one of that name to this
// setup; true when it was created. Needs administrative rights (an access
// denied error otherwise, classified PermissionDenied).
Result<bool> installService(const ServiceSetup& setup);

// Marks the service for deletion (it goes once stopped and every handle to
// it is closed); false when no such service exists.
Result<bool> removeService(const std::string& name);

// The setup as the manager keeps it, read back. Settings the manager does
// not keep (Wine's: the failure actions) read back as none.
Result<ServiceSetup> queryServiceSetup(const std::string& name);

// The services, by name, whose command line runs `program` (a full path),
// in the manager's order: how an installation finds its service when the
// configuration cannot name it. Needs only what any user may do (list the
// services, read their configuration).
Result<std::vector<std::string>> servicesRunningProgram(const std::string& program);

// Whether a service's command line runs `program`: its first word, quoted
// or not, is that path, letter case aside as Windows compares file names.
bool commandRunsProgram(const std::string& commandLine, const std::string& program);

// What to do about a service Windows has marked for deletion
// (ERROR_SERVICE_MARKED_FOR_DELETE): it goes only once every program holding
// it open lets go.
std::string markedForDeletionAdvice();

// Gives the file a protected access list: full control for SYSTEM and the
// administrators, read access for the `readers` (SIDs), nobody else; rights
// inherited from the folder are dropped. The administrators become its owner.
Error restrictFileAccess(const std::string& path, const std::vector<std::string>& readers = {});

// Takes the install folder over: owned by the administrators, a protected
// list (SYSTEM and the administrators full control, the service's account,
// a SID, empty for LocalSystem, modify, the users read and run), and every
// file and folder in it but `keep` owned by the administrators with only
// what it inherits from there. A link inside is refused before anything
// changes.
Error protectInstallFolder(const std::string& dir, const std::string& serviceAccount, const std::string& keep);

// The data folder as the service's account (a SID, empty for LocalSystem)
// finds it: owned by the administrators, a protected list for SYSTEM, the
// administrators and the account; made when missing, moved aside when it
// belongs to someone else or others may change it, and what is inside
// follows the list. `movedTo`, when given, receives where a rejected folder
// went (empty when none was).
Error prepareDataFolder(const std::string& dir, const std::string& serviceAccount, std::string* movedTo = nullptr);

// The explicit entries of a file's access list as SDDL ACE strings, in
// order ("(A;;FA;;;SY)"), and whether it is protected from inheritance.
struct FileAccess {
  bool isProtected = false;
  std::vector<std::string> entries;
};
Result<FileAccess> readFileAccess(const std::string& path);

}  // namespace velto::platform::win32
