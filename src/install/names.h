// The installed executables' names and the names of their backups, known to
// the update performer that makes backups and to the crash-loop rollback
// that restores them.
#pragma once

#include <string>
#include <string_view>

namespace velto::install {

#ifdef _WIN32
inline constexpr std::string_view kServiceExeName = "velto-etl-service.exe";
inline constexpr std::string_view kManagerExeName = "velto-etl.exe";
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kServiceExeName = "velto-etl-service";
inline constexpr std::string_view kManagerExeName = "velto-etl";
inline constexpr std::string_view kExeSuffix = "";
#endif

// Whether the self-update replaces the manager. On Linux the manager is
// root's (root runs it; the service account must not be able to change
// it): velto-etl install or the system's package replaces it.
#ifdef _WIN32
inline constexpr bool kSelfUpdateReplacesManager = true;
#else
inline constexpr bool kSelfUpdateReplacesManager = false;
#endif

inline constexpr std::string_view kServiceBackupPrefix = "velto-etl-service-";
inline constexpr std::string_view kManagerBackupPrefix = "velto-etl-";

// "<prefix><stamp><suffix>" with a stamp of the form 20060102-150405.
std::string backupName(std::string_view prefix, std::string_view stamp);
// The stamp of a file name of that form, or "" when it is not one.
std::string backupStampOf(std::string_view name, std::string_view prefix);

}  // namespace velto::install
