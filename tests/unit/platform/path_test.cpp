/*
 * Checks the path functions as pure text work, with the rule set passed in as a PathStyle, so both
 * POSIX and Windows results are tested on whichever system runs the tests. cleanPath is driven
 * from a table; joinPath, dirOf, baseOf and isAbsolutePath are checked call by call. Their results
 * have to agree: a joined path or a directory comes back in the form cleanPath gives, including
 * the drive and share prefixes.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::platform {
namespace {

constexpr auto P = PathStyle::Posix;
constexpr auto W = PathStyle::Windows;

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* want;
};

TEST(Path, CleanFollowsGoFilepath) {
  // Each ".." removes the element before it and stays only when there is nothing left to remove.
  // In "a/b/../../.." the first two cancel b and a, and the third remains as "..". After a root it
  // is dropped instead, so "/../x" is "/x".
  const CleanCase cases[] = {
      {P, "", "."},
      {P, "abc/def/", "abc/def"},
      {P, "a//b", "a/b"},
      {P, "./a/./b", "a/b"},
      {P, "/../x", "/x"},
      {P, "../../x", "../../x"},
      {P, "a/b/../../..", ".."},
      {P, "a/../b/..", "."},
      {P, "/a/b/c/../../d", "/a/d"},
      {P, "abc/def/../ghi", "abc/ghi"},
      {P, "//abc", "/abc"},
      {P, "a\\b", "a\\b"},  // a backslash is an ordinary character on POSIX
      {W, "c:", "c:."},
      {W, R"(c:\)", R"(c:\)"},
      {W, "c:/a/b/../c", R"(c:\a\c)"},
      {W, R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {W, R"(\\host\share)", R"(\\host\share)"},
      {W, R"(\\host\share\..\x)", R"(\\host\share\x)"},
      {W, "//abc", R"(\\abc)"},
      {W, R"(\\?\C:\a\..\b)", R"(\\?\C:\b)"},
      {W, "a/../c:", R"(.\c:)"},  // must not turn into a drive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.want) << c.in << (c.style == W ? " (windows)" : " (posix)");
  }
}

TEST(Path, Join) {
  EXPECT_EQ(joinPath({"a", "b"}, P), "a/b");
  EXPECT_EQ(joinPath({"a/", "b"}, P), "a/b");
  EXPECT_EQ(joinPath({"a", ""}, P), "a");
  EXPECT_EQ(joinPath({"/", "a"}, P), "/a");
  // Empty elements are skipped, and when all of them are empty the result is empty too, not the
  // "." that cleanPath gives for an empty path.
  EXPECT_EQ(joinPath({"", ""}, P), "");
  // An unknown directory leaves a relative file name.
  EXPECT_EQ(joinPath({"", "config.yaml"}, P), "config.yaml");
  EXPECT_EQ(joinPath({".", "config.yaml"}, P), "config.yaml");

  EXPECT_EQ(joinPath({R"(C:\ProgramData)", "velto-etl"}, W), R"(C:\ProgramData\velto-etl)");
  EXPECT_EQ(joinPath({R"(C:\dir\)", "x"}, W), R"(C:\dir\x)");
  EXPECT_EQ(joinPath({"a/b", "c"}, W), R"(a\b\c)");
  // No separator goes in after a bare drive: "C:f" is relative to that drive's current directory,
  // while "C:\f" starts at its root.
  EXPECT_EQ(joinPath({"C:", "f"}, W), "C:f");
  EXPECT_EQ(joinPath({"C:", R"(\f)"}, W), R"(C:\f)");
  EXPECT_EQ(joinPath({"a", R"(\b)"}, W), R"(a\b)");
  EXPECT_EQ(joinPath({R"(\)", R"(\\host)"}, W), R"(\host)");  // no UNC path from plain elements
  EXPECT_EQ(joinPath({"", "config.yaml"}, W), "config.yaml");
}

TEST(Path, DirAndBase) {
  EXPECT_EQ(dirOf("/opt/velto/velto-etl-service", P), "/opt/velto");
  EXPECT_EQ(dirOf("/x", P), "/");
  EXPECT_EQ(dirOf("x", P), ".");
  EXPECT_EQ(dirOf("", P), ".");
  // The cut is at the last separator, so a trailing slash leaves the whole path as the directory.
  // baseOf ignores that slash, as "/a/b/" below shows.
  EXPECT_EQ(dirOf("a/b/", P), "a/b");

  EXPECT_EQ(dirOf(R"(C:\Program Files\Velto\velto-etl-service.exe)", W), R"(C:\Program Files\Velto)");
  EXPECT_EQ(dirOf(R"(C:\x)", W), R"(C:\)");
  // The drive is kept and the empty directory after it becomes ".", as in the "c:" row of the
  // clean table.
  EXPECT_EQ(dirOf("C:x", W), "C:.");
  EXPECT_EQ(dirOf(R"(\\host\share\x)", W), R"(\\host\share\)");
  EXPECT_EQ(dirOf(R"(\\host\share)", W), R"(\\host\share)");
  EXPECT_EQ(dirOf("C:/a/b", W), R"(C:\a)");

  EXPECT_EQ(baseOf("/a/b", P), "b");
  EXPECT_EQ(baseOf("/a/b/", P), "b");
  EXPECT_EQ(baseOf("/", P), "/");
  EXPECT_EQ(baseOf("", P), ".");
  EXPECT_EQ(baseOf(R"(C:\a\b.exe)", W), "b.exe");
  EXPECT_EQ(baseOf("C:/a/b.exe", W), "b.exe");
  // With the drive taken off only a separator is left, and that is returned rather than an empty
  // name.
  EXPECT_EQ(baseOf(R"(C:\)", W), R"(\)");
  EXPECT_EQ(baseOf(R"(\\host\share\a)", W), "a");
}

TEST(Path, IsAbsolute) {
  EXPECT_TRUE(isAbsolutePath("/a", P));
  EXPECT_FALSE(isAbsolutePath("a/b", P));
  EXPECT_FALSE(isAbsolutePath("", P));
  EXPECT_FALSE(isAbsolutePath(R"(C:\a)", P));

  EXPECT_TRUE(isAbsolutePath(R"(C:\a)", W));
  EXPECT_TRUE(isAbsolutePath("C:/a", W));
  EXPECT_TRUE(isAbsolutePath(R"(\\host\share\x)", W));
  EXPECT_FALSE(isAbsolutePath("C:a", W));
  EXPECT_FALSE(isAbsolutePath("C:", W));
  EXPECT_FALSE(isAbsolutePath(R"(\a)", W));  // rooted, but on the current drive
  EXPECT_FALSE(isAbsolutePath("a", W));
}

}  // namespace
}  // namespace velto::platform
