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

TEST(PrivateFilesPosix, ReadingTakesNoLinkAndWaitsOnNoPipe) {
  // What root reads in the account's data folder: a link planted there does
  // not lead it to another file, a FIFO does not stop it.
  TempDir dir;
  const std::string secret = dir.file("shadow");
  writeAll(secret, "root's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string link = dir.file("crash-history.json");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("update-state.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {link, link + " is a symbolic link: not followed"},
      {fifo, fifo + " is not a regular file"},
      {dir.path(), dir.path() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto text = readFile(c.path);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().message(), c.error);
  }
  auto missing = readFile(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_EQ(readFile(secret).value(), "root's own");
}

}  // namespace
}  // namespace velto::platform
