/*
 * Checks how a base connection string and a separately chosen database are merged into one string
 * under each driver's rules, and the path functions those rules rest on. The path style is an
 * argument, so Windows and POSIX results are both tested on whichever system runs the tests. Each
 * row of the first table also states what may be logged, which is captured by a log sink installed
 * just around the call. The second table runs the path functions alone, so a failure there points
 * to the cause of wrong data sources in the first.
 */
#include "extract/connstring.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace velto {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// Rows may stop after want: the defaults then mean success and an empty log, and the loop checks
// both.
struct Case {
  const char* driver;
  const char* base;
  const char* database;
  PathStyle style;
  const char* want;     // the connection string, or the error text when failing
  bool fails = false;
  // Given without the line's prefix and its newline. An empty text is a demand too: nothing at all
  // may be logged.
  const char* logged = "";  // the one log line expected, if any
};

// For SQL Server the base is split at semicolons, the parts are trimmed and empty ones dropped. A
// part whose key is database or initial catalog, in any case, is rewritten in place with a
// lower-case key, so " server=db ;; DATABASE=a;database=b " with c gives
// "server=db;database=c;database=c". If no part matched, one is added at the end, which makes an
// empty base "database=archive". Driver names, in contrast, are case-sensitive: "MySQL" is
// refused.
TEST(BuildDatabaseConnectionStringTest, Table) {
  // For Access a plain directory is joined with the database, and the provider follows: "odbc"
  // anywhere in the directory, in any case, picks the ODBC driver; otherwise .mdb in any case
  // picks Jet and everything else ACE, a name without an ending included. Only these choices are
  // logged. In an ADO string the old data source supplies the directory: "C:\Data\old.mdb" loses
  // its file name, while "C:\Data" and "C:\Data\" are taken whole, so all three lead to
  // "C:\Data\new.mdb".
  const Case cases[] = {
      // MySQL: the database segment is replaced, parameters kept.
      {"mysql", "u:p@tcp(h:3306)/sales?parseTime=true", "archive", W, "u:p@tcp(h:3306)/archive?parseTime=true"},
      {"mysql", "u:p@tcp(h:3306)/sales?parseTime=true&loc=Local", "archive", W,
       "u:p@tcp(h:3306)/archive?parseTime=true&loc=Local"},
      {"mysql", "u:p@tcp(h:3306)/", "archive", W, "u:p@tcp(h:3306)/archive"},
      {"mysql", "u:p@tcp(h:3306)/sales", "archive", W, "u:p@tcp(h:3306)/archive"},
      // A slash in the password splits there: only the text before it is kept.
      {"mysql", "u:pa/ss@tcp(h:3306)/sales?x=1", "archive", W, "u:pa/archive"},
      {"mysql", "u:p@tcp(h:3306)/sales/more?x=1", "archive", W, "u:p@tcp(h:3306)/archive"},
      {"mysql", "u:p@tcp(h:3306)sales", "archive", W, "invalid MySQL connection string format", true},

      // SQL Server: database / initial catalog replaced or added.
      {"mssql", "server=db;user id=u;Database=sales;", "archive", W, "server=db;user id=u;database=archive"},
      {"sqlserver", "Server=db; Initial Catalog=sales", "archive", W, "Server=db;initial catalog=archive"},
      {"sqlserver", "server=db;user id=u", "archive", W, "server=db;user id=u;database=archive"},
      {"mssql", " server=db ;; DATABASE=a;database=b ", "c", W, "server=db;database=c;database=c"},
      // Spaces around "=" hide the key: it stays and one is added.
      {"mssql", "server=db;Database = sales", "archive", W, "server=db;Database = sales;database=archive"},
      {"mssql", "", "archive", W, "database=archive"},

      // Directory-based Pohoda: provider by file ending.
      {"pohoda", "C:\\Data", "firm2024.mdb", W, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\firm2024.mdb",
       false, "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      {"pohoda", "C:\\Data", "firm.accdb", W, "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=C:\\Data\\firm.accdb",
       false, "Using ACE OLEDB 12.0 provider for 32-bit app with .accdb file"},
      {"pohoda", "C:\\Data", "FIRM.MDB", W, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\FIRM.MDB", false,
       "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      {"pohoda", "C:\\Data", "noext", W, "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=C:\\Data\\noext", false,
       "Using ACE OLEDB 12.0 provider for 32-bit app with .accdb file"},
      {"pohoda", "C:\\Data\\ODBC", "firm.mdb", W,
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\Data\\ODBC\\firm.mdb", false,
       "Using ODBC driver for Access database"},
      {"pohoda", "C:\\odbc-files", "firm.accdb", W,
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\odbc-files\\firm.accdb", false,
       "Using ODBC driver for Access database"},
      // Joining cleans the path lexically.
      {"pohoda", "C:/Data//2024/", "./sub/../firm.mdb", W,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\2024\\firm.mdb", false,
       "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      {"pohoda", "\\\\server\\share\\pohoda", "firm.mdb", W,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\\\\server\\share\\pohoda\\firm.mdb", false,
       "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      // An absolute database stands alone.
      {"pohoda", "C:\\Data", "D:\\Other\\x.mdb", W, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=D:\\Other\\x.mdb",
       false, "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      {"pohoda", "C:\\Data", "\\\\nas\\p\\x.accdb", W,
       "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=\\\\nas\\p\\x.accdb", false,
       "Using ACE OLEDB 12.0 provider for 32-bit app with .accdb file"},
      // A drive-relative name is not absolute.
      {"pohoda", "C:\\Data", "D:x.mdb", W, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\D:x.mdb", false,
       "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},

      // ADO connection strings: the data source is replaced.
      {"pohoda", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\old.mdb", "new.mdb", W,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\new.mdb"},
      {"adodb", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\", "new.mdb", W,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\new.mdb"},
      {"adodb", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data", "new.mdb", W,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\new.mdb"},
      {"adodb", "Provider=Microsoft.ACE.OLEDB.12.0; Data Source=C:\\Data\\old.mdb ; Persist Security Info=False;",
       "D:\\Other\\x.mdb", W, "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=D:\\Other\\x.mdb;Persist Security Info=False"},
      {"adodb", "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=C:\\Data\\old.mdb", "..\\2023\\x.mdb", W,
       "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=C:\\2023\\x.mdb"},
      // Without a data source one is appended, the database as it is.
      {"adodb", "Provider=Microsoft.Jet.OLEDB.4.0", "x.mdb", W, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb"},
      {"pohoda", "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\Data\\a.mdb", "b.mdb", W,
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\Data\\a.mdb;Data Source=b.mdb"},
      // "Data Source=" only inside another value: a part is appended, joined
      // with the whole string.
      {"adodb", "Provider=X;Extended Properties=\"Data Source=q\"", "x.mdb", W,
       "Provider=X;Extended Properties=\"Data Source=q\";Data Source=Provider=X;Extended Properties=\"Data "
       "Source=q\"\\x.mdb"},
      // A complete connection string as database wins.
      {"adodb", "C:\\Data", "Provider=Microsoft.ACE.OLEDB.16.0;Data Source=E:\\y.accdb", W,
       "Provider=Microsoft.ACE.OLEDB.16.0;Data Source=E:\\y.accdb"},
      {"pohoda", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\a.mdb", "Driver={X};DBQ=C:\\b.mdb", W,
       "Driver={X};DBQ=C:\\b.mdb"},

      // The same rules with POSIX paths.
      {"pohoda", "/srv/pohoda", "firm2024.mdb", P, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/srv/pohoda/firm2024.mdb",
       false, "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      {"pohoda", "/srv//pohoda/", "../x/./firm.accdb", P, "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=/srv/x/firm.accdb",
       false, "Using ACE OLEDB 12.0 provider for 32-bit app with .accdb file"},
      {"pohoda", "/srv/pohoda", "/mnt/other/x.mdb", P, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/mnt/other/x.mdb",
       false, "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},
      {"adodb", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/srv/pohoda/old.mdb", "new.mdb", P,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/srv/pohoda/new.mdb"},
      // A backslash is no separator on POSIX, and C:\ is not absolute there.
      {"pohoda", "/srv/pohoda", "C:\\x.mdb", P, "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/srv/pohoda/C:\\x.mdb",
       false, "Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file"},

      // Drivers without a rule.
      {"postgres", "host=x", "db", W, "database selection not supported for driver 'postgres'", true},
      {"MySQL", "u:p@tcp(h)/a", "b", W, "database selection not supported for driver 'MySQL'", true},
  };
  for (const auto& c : cases) {
    // The rows have no names, so driver, base and database together identify the one that failed.
    SCOPED_TRACE(std::string(c.driver) + " | " + c.base + " | " + c.database);
    std::vector<std::string> lines;
    // Drops the first 20 characters of each line, so only the text after them is compared. A line
    // shorter than that would make substr throw.
    log::setSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
    auto got = buildDatabaseConnectionString(c.driver, c.base, c.database, c.style);
    // The sink holds a reference to lines, which dies at the end of this pass, so it has to be
    // removed first. It is done before the checks because a failing ASSERT leaves the function at
    // once.
    log::setSink({});
    if (c.fails) {
      // Dereferencing got is valid in the failure text, since it is printed only when the call has
      // unexpectedly succeeded.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    // Looks at the first character: a NUL there means that the row expects no log line.
    if (*c.logged) {
      // Comparing the whole vector also catches a second line or a missing newline.
      EXPECT_EQ(lines, std::vector<std::string>{std::string(c.logged) + "\n"});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The path rules the Access connection strings rely on.
TEST(PathsTest, WindowsAndPosixRules) {
  // One input and what each of the four functions makes of it. The functions receive the raw path,
  // not the cleaned one, so each has to cope with mixed and doubled separators by itself.
  struct PathCase {
    PathStyle style;
    const char* path;
    bool abs;
    const char* cleaned;
    const char* dir;
    const char* base;
  };
  // On Windows a path is absolute only with both a volume and a root: "C:" and "\Data" each lack
  // one. A ".." at the root is dropped, so "C:\..\a" becomes "C:\a", but a relative path keeps it,
  // as in "..\b". A trailing separator counts for the directory and not for the base:
  // "/srv/./x//y/" has the directory "/srv/x/y" and the base "y". A bare share has no last
  // element, so its base is the separator.
  const PathCase cases[] = {
      {W, "C:\\Data\\a.mdb", true, "C:\\Data\\a.mdb", "C:\\Data", "a.mdb"},
      {W, "C:/Data/../a.mdb", true, "C:\\a.mdb", "C:\\", "a.mdb"},
      {W, "C:\\..\\a", true, "C:\\a", "C:\\", "a"},
      {W, "C:", false, "C:.", "C:.", "\\"},
      {W, "C:a\\b", false, "C:a\\b", "C:a", "b"},
      {W, "\\\\host\\share\\x", true, "\\\\host\\share\\x", "\\\\host\\share\\", "x"},
      {W, "\\\\host\\share", true, "\\\\host\\share", "\\\\host\\share", "\\"},
      {W, "\\Data", false, "\\Data", "\\", "Data"},
      {W, "a\\..\\..\\b", false, "..\\b", "..", "b"},
      {W, "", false, ".", ".", "."},
      {P, "/srv/./x//y/", true, "/srv/x/y", "/srv/x/y", "y"},
      {P, "/../a", true, "/a", "/", "a"},
      {P, "a/../../b", false, "../b", "..", "b"},
      {P, "C:\\x", false, "C:\\x", ".", "C:\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::isAbsolutePath(c.path, c.style), c.abs);
    EXPECT_EQ(platform::cleanPath(c.path, c.style), c.cleaned);
    EXPECT_EQ(platform::dirOf(c.path, c.style), c.dir);
    EXPECT_EQ(platform::baseOf(c.path, c.style), c.base);
  }
  // No separator goes after a bare drive: "C:\f" would turn a name relative to the drive's current
  // directory into an absolute path.
  EXPECT_EQ(platform::joinPath({"C:", "f"}, W), "C:f");
  // Separators meeting at the joint collapse into one.
  EXPECT_EQ(platform::joinPath({"C:\\", "\\f"}, W), "C:\\f");
  // Empty elements are skipped. Otherwise this would give "\f", a path from the root of the drive.
  EXPECT_EQ(platform::joinPath({"", "f"}, W), "f");
  EXPECT_EQ(platform::joinPath({"d", ""}, W), "d");
  // A leading slash in a later element does not restart the path. The absolute databases in the
  // table above therefore depend on being recognised before any joining; joined, they would end up
  // below the base directory.
  EXPECT_EQ(platform::joinPath({"/a", "/b"}, P), "/a/b");
}

}  // namespace
}  // namespace velto
