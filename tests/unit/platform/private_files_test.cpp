/*
 * Checks the private file functions on real files in a temporary folder: atomic replacement,
 * reading, removal and folder creation. Writing goes through a neighbour named with ".tmp" that is
 * renamed over the target, so a failure leaves the old content and no leftover. Errors are matched
 * by kind or by the beginning of the message, as the system's own wording follows it.
 */
#include "platform/private_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "temp_dir.h"

namespace velto::platform {
namespace {

using testing::exists;
using testing::fsPath;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

TEST(PrivateFiles, AtomicWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  TempDir dir;
  const std::string path = dir.file("update-state.json");
  // The functions return an Error that is true on failure, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(writeFileAtomically(path, "first, longer content"));
  EXPECT_EQ(readAll(path), "first, longer content");
  // Shorter than the first text on purpose: writing over the old file without cutting it would
  // leave a tail behind.
  ASSERT_FALSE(writeFileAtomically(path, "second"));
  EXPECT_EQ(readAll(path), "second");
  EXPECT_FALSE(exists(path + ".tmp"));
  // A stale temporary file from a crash is simply overwritten.
  writeAll(path + ".tmp", "half of something");
  ASSERT_FALSE(writeFileAtomically(path, "third"));
  EXPECT_EQ(readAll(path), "third");
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(PrivateFiles, AFailedRenameKeepsTheOldContent) {
  TempDir dir;
  // A folder where the file belongs cannot be replaced by a file.
  const std::string path = dir.file("state");
  // The folder also has something in it, so even a rename that accepts an empty folder would have
  // to fail.
  std::filesystem::create_directories(fsPath(path + "/inside"));
  Error e = writeFileAtomically(path, "new");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("rename " + path + ".tmp " + path + ": ", 0), 0u) << e.message();
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(path)));
  EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(PrivateFiles, ReadAndRemoveTellAMissingFile) {
  TempDir dir;
  const std::string path = dir.file("x.json");
  auto missing = readFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message().rfind("open " + path + ": ", 0), 0u);
  EXPECT_TRUE(removeFile(path).is(ErrorKind::NotFound));
  writeAll(path, std::string(40000, 'x') + "end");
  auto text = readFile(path);
  ASSERT_TRUE(text);
  // 40000 characters plus the 3 of "end". A read that stopped after a first small block would come
  // up short.
  EXPECT_EQ(text->size(), 40003u);
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(exists(path));
}

TEST(PrivateFiles, MakesTheFolderWithItsParents) {
  TempDir dir;
  const std::string path = dir.file("a/b/velto-etl");
  ASSERT_FALSE(makePrivateDirectory(path));
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(path)));
  ASSERT_FALSE(makePrivateDirectory(path));  // again: nothing to do
  writeAll(dir.file("file"), "");
  Error e = makePrivateDirectory(dir.file("file/sub"));
  ASSERT_TRUE(e);
  // The expected text stops at the plain file's name, so the message may name either "file" or
  // "file/sub".
  EXPECT_EQ(e.message().rfind("mkdir " + dir.file("file"), 0), 0u) << e.message();
}

}  // namespace
}  // namespace velto::platform
