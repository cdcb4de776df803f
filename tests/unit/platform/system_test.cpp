#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>

#include "env_guard.h"
#include "platform/path.h"

namespace velto::platform {
namespace {

TEST(System, ExecutablePathIsAbsoluteAndNamesThisBinary) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(isAbsolutePath(*exe)) << *exe;
  const std::string base = baseOf(*exe);
#ifdef _WIN32
  EXPECT_EQ(base, "platform_tests.exe");
#else
  EXPECT_EQ(base, "platform_tests");
#endif

  auto log = serviceLogPath();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(baseOf(*log), "service.log");
  EXPECT_EQ(dirOf(*log), dirOf(*exe));
}

TEST(System, WorkingDirectoryIsAbsolute) {
  auto cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.error().message();
  EXPECT_TRUE(isAbsolutePath(*cwd)) << *cwd;
}

TEST(System, DataDirectoryRule) {
  struct Case {
    const char* programData;
    PathStyle style;
    const char* want;
  };
  const Case cases[] = {
      {"", PathStyle::Windows, R"(C:\ProgramData\velto-etl)"},
      {R"(D:\Data\)", PathStyle::Windows, R"(D:\Data\velto-etl)"},
      {"", PathStyle::Posix, "/var/lib/velto-etl"},
      {"/srv/state/", PathStyle::Posix, "/srv/state/velto-etl"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataDirectoryFor(c.programData, c.style), c.want) << c.programData;
}

TEST(System, DataDirectoryReadsProgramData) {
  testing::EnvGuard env;
#ifdef _WIN32
  const std::string custom = R"(D:\Velto Data)";
  const std::string fallback = R"(C:\ProgramData\velto-etl)";
#else
  const std::string custom = "/srv/velto data";
  const std::string fallback = "/var/lib/velto-etl";
#endif
  env.set("PROGRAMDATA", custom);
  EXPECT_EQ(dataDirectory(), joinPath({custom, "velto-etl"}));
  env.set("PROGRAMDATA", "");
  EXPECT_EQ(dataDirectory(), fallback);
  env.unset("PROGRAMDATA");
  EXPECT_EQ(dataDirectory(), fallback);
}

TEST(System, ArchNameMatchesTheBuild) {
  const std::string_view arch = archName();
  if (sizeof(void*) == 4) {
    EXPECT_TRUE(arch == "386" || arch == "arm") << arch;
  } else {
    EXPECT_TRUE(arch == "amd64" || arch == "arm64") << arch;
  }
}

TEST(Env, SetGetUnset) {
  testing::EnvGuard env;
  env.set("VELTO_PLAT_TEST", "a=b ž");
  EXPECT_EQ(getEnv("VELTO_PLAT_TEST"), "a=b ž");
  env.set("VELTO_PLAT_TEST", "");
  EXPECT_EQ(getEnv("VELTO_PLAT_TEST"), "");  // set but empty is not unset
  env.unset("VELTO_PLAT_TEST");
  EXPECT_EQ(getEnv("VELTO_PLAT_TEST"), std::nullopt);
  EXPECT_FALSE(setEnv("", "x").ok());
  EXPECT_FALSE(setEnv("A=B", "x").ok());
}

}  // namespace
}  // namespace velto::platform
