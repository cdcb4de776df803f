/*
 * Exercises appending, reading and writing past 4 GiB, and replacing by rename on real files, with
 * a temporary folder for each test. Failures are checked by their kind or by how the message
 * begins, since the rest of the message is the system's own text.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "temp_dir.h"

namespace velto::platform {
namespace {

using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Flushes each write, so the bytes of two open streams reach the file in the order of the calls
// and not when a buffer happens to empty.
void put(std::FILE* f, const std::string& s) {
  ASSERT_EQ(std::fwrite(s.data(), 1, s.size(), f), s.size());
  ASSERT_EQ(std::fflush(f), 0);
}

TEST(OpenAppend, KeepsEarlierContentAndWritesAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("service.log");
  writeAll(path, "run 1\n");

  auto a = openAppend(path);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = openAppend(path);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // Two writers: each write lands at the end, not at its own offset.
  put(*a, "a1\n");
  put(*b, "b1\n");
  put(*a, "a2\n");
  std::fclose(*a);
  std::fclose(*b);
  // Bytes as written: no line-ending translation.
  EXPECT_EQ(readAll(path), "run 1\na1\nb1\na2\n");
}

TEST(OpenAppend, CreatesMissingFileAndServesTheLogger) {
  TempDir dir;
  const std::string path = dir.file("new.log");
  auto f = openAppend(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  log::setFile(*f);
  log::print("to the file");
  // Takes the logger off the file before it is closed, as a line printed later would go to a
  // closed stream.
  log::setSink({});
  std::fclose(*f);
  const std::string content = readAll(path);
  // The logger puts 20 characters before the text. Only their number is checked, not what they
  // say.
  ASSERT_EQ(content.size(), 20 + std::string("to the file\n").size()) << content;
  EXPECT_EQ(content.substr(20), "to the file\n");
}

TEST(OpenAppend, Failures) {
  TempDir dir;
  const std::string missingDir = dir.file("no-such-dir/x.log");
  auto f = openAppend(missingDir);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is(ErrorKind::NotFound)) << f.error().message();
  // rfind from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(f.error().message().rfind("open " + missingDir + ": ", 0), 0u) << f.error().message();

  // The length of 3 keeps the zero byte in the name. A C call would stop there and create a file
  // called a, which the last check rules out.
  auto nul = openAppend(dir.file(std::string("a\0b", 3)));
  EXPECT_FALSE(nul.ok());
  EXPECT_FALSE(exists(dir.file("a")));
}

// Offsets and sizes past 4 GiB. The gap is a hole on Linux file systems (also
// under Wine); NTFS would write it as zeros.
TEST(File, SizesAndOffsetsBeyond32Bits) {
  TempDir dir;
  const std::string path = dir.file("big.log");
  // This is 4,294,967,301; cut to 32 bits it would become 5.
  constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 5;
  {
    auto f = File::create(path, 0644);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_FALSE(f->seek(far)) << path;
    ASSERT_FALSE(f->write("tail\n"));
    auto size = f->size();
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, far + 5);
  }
  auto f = File::openRead(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->size().value(), far + 5);
  struct Case {
    std::uint64_t at;
    std::string want;
  };
  // far - 2 starts in the gap, which reads as two zero bytes, and the length of 7 keeps them in
  // the expected string. Reading at the end (far + 5) or beyond it (far + 100) gives no bytes and
  // no error.
  const Case cases[] = {{far, "tail\n"}, {far + 2, "il\n"}, {far - 2, std::string("\0\0tail\n", 7)}, {far + 5, ""},
                        {far + 100, ""}};
  for (const Case& c : cases) {
    ASSERT_FALSE(f->seek(c.at)) << c.at;
    char buf[16];
    auto n = f->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), c.want) << c.at;
  }
}

TEST(ReplaceFile, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string from = dir.file("staged.exe");
  const std::string to = dir.file("installed.exe");
  writeAll(from, "new");
  writeAll(to, "old");
  ASSERT_TRUE(replaceFile(from, to).ok());
  EXPECT_EQ(readAll(to), "new");
  // The source must be gone: the file is moved, not copied.
  EXPECT_FALSE(exists(from));
}

TEST(ReplaceFile, MovesToAMissingTarget) {
  TempDir dir;
  const std::string from = dir.file("staged.exe");
  const std::string to = dir.file("installed.exe");
  writeAll(from, "new");
  ASSERT_TRUE(replaceFile(from, to).ok());
  EXPECT_EQ(readAll(to), "new");
}

TEST(ReplaceFile, MissingSource) {
  TempDir dir;
  const std::string from = dir.file("gone");
  const std::string to = dir.file("target");
  writeAll(to, "keep");
  Error e = replaceFile(from, to);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.is(ErrorKind::NotFound)) << e.message();
  EXPECT_FALSE(e.is(ErrorKind::PermissionDenied));
  EXPECT_EQ(e.message().rfind("rename " + from + " " + to + ": ", 0), 0u) << e.message();
  // A replace that fails must leave the target as it was, so the target may not be deleted
  // beforehand.
  EXPECT_EQ(readAll(to), "keep");
}

}  // namespace
}  // namespace velto::platform
