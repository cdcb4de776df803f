/*
 * Builds the file names of executable backups and reads the stamp back out of them.
 */
#include "install/names.h"

namespace velto::install {

std::string backupName(std::string_view prefix, std::string_view stamp) {
  std::string out(prefix);
  out += stamp;
  out += kExeSuffix;
  return out;
}

std::string backupStampOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kExeSuffix)) return {};
  const std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - kExeSuffix.size());
  // Also keeps service backups out of the manager's: after "velto-etl-" the rest
  // "service-20060102-150405" has 23 characters, not 15.
  if (stamp.size() != 15 || stamp[8] != '-') return {};
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return {};
  }
  return std::string(stamp);
}

}  // namespace velto::install
