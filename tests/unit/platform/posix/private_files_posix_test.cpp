#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../temp_dir.h"
#include "platform/private_files.h"

namespace velto::platform {
namespace {

using testing::TempDir;
using testing::writeAll;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateFilesPosix, OnlyTheOwnerMayWrite) {
  TempDir dir;
  const mode_t old = ::umask(0);  // the loosest a service could run with
  const std::string data = dir.file("data/velto-etl");
  ASSERT_FALSE(makePrivateDirectory(data));
  EXPECT_EQ(modeOf(dir.file("data")), 0700u);
  EXPECT_EQ(modeOf(data), 0700u);
  // A file that was open to everyone is replaced by a private one.
  const std::string state = data + "/update-state.json";
  writeAll(state, "{}");
  ASSERT_EQ(::chmod(state.c_str(), 0666), 0);
  ASSERT_FALSE(writeFileAtomically(state, "{\"a\":1}"));
  EXPECT_EQ(modeOf(state), 0600u);
  // A folder made earlier for everyone is narrowed.
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_FALSE(makePrivateDirectory(data));
  EXPECT_EQ(modeOf(data), 0700u);
  ::umask(old);
}

}  // namespace
}  // namespace velto::platform
