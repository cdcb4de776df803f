#include "manager/config_access.h"

#include <gtest/gtest.h>

namespace velto::manager {
namespace {

TEST(ConfigAccess, SaysWhoMayReadTheFileInsteadOfNotFound) {
  const Unreadable denied{Error::make("open C:\\Velto\\config.yaml: Access is denied.", ErrorKind::PermissionDenied),
                          true, "C:\\Velto\\config.yaml"};
  const Unreadable locked{
      Error::make("open C:\\Velto\\config.yaml: The process cannot access the file because it is being used by "
                  "another process.",
                  ErrorKind::PermissionDenied),
      false, "C:\\Velto\\config.yaml"};
  const Unreadable folder{Error::make("/opt/velto-etl/config.yaml is not a regular file"), false,
                          "/opt/velto-etl/config.yaml"};
  const struct {
    const char* name;
    const Unreadable& u;
    PathStyle system;
    std::string text;
  } cases[] = {
      {"kept from an unelevated administrator", denied, PathStyle::Windows,
       "open C:\\Velto\\config.yaml: Access is denied.: run velto-etl status from an elevated prompt (Command "
       "Prompt, Run as administrator): velto-etl install keeps config.yaml readable by SYSTEM and Administrators "
       "only"},
      {"kept from a user on Linux", denied, PathStyle::Posix,
       "open C:\\Velto\\config.yaml: Access is denied.: run velto-etl status as root (sudo): velto-etl install keeps "
       "config.yaml readable by root and the service's account only"},
      // Elevation would not help with these.
      {"held by another program", locked, PathStyle::Windows,
       "open C:\\Velto\\config.yaml: The process cannot access the file because it is being used by another "
       "process.: config.yaml must be a file velto-etl can open: not a folder, and not held open by another program"},
      {"a folder in its place", folder, PathStyle::Posix,
       "/opt/velto-etl/config.yaml is not a regular file: config.yaml must be a file velto-etl can open: not a "
       "folder, and not held open by another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unreadableConfigText(c.u, "status", c.system), c.text);
  }
}

}  // namespace
}  // namespace velto::manager
