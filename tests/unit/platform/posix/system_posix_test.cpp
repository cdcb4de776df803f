#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "../env_guard.h"
#include "../temp_dir.h"
#include "platform/system.h"

namespace velto::platform {
namespace {

TEST(PosixSystem, StartedBySystemdIsAServiceRun) {
  testing::EnvGuard env;
  env.unset("INVOCATION_ID");
  auto r = isInteractiveSession();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);

  env.set("INVOCATION_ID", "0f3c6c7e8a2b4d1c9e5f7a6b3c2d1e0f");
  r = isInteractiveSession();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

// The directory as the user reached it (through a link) when PWD says so,
// the real one when PWD names another place.
TEST(PosixSystem, WorkingDirectoryPrefersAMatchingPwd) {
  testing::TempDir dir;
  const std::string real = dir.file("real");
  const std::string link = dir.file("link");
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, link);
  const auto saved = std::filesystem::current_path();
  ASSERT_EQ(::chdir(link.c_str()), 0);
  testing::EnvGuard env;

  env.set("PWD", link);
  auto cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, link);

  env.set("PWD", "/");
  cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, std::filesystem::canonical(real).string());

  std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace velto::platform
