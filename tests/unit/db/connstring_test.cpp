/*
 * Pins down how a connection string is rewritten to select another database, how its passwords are
 * masked, and how key=value entries and file paths are read along the way. The tests are tables of
 * inputs and exact results. One of them sends the same quoted passwords through masking, rewriting
 * and the ODBC translation, because all three must agree on where a value ends. The rewrite test
 * also captures log lines through the log sink, which it has to reset after each call.
 */
#include "db/connstring.h"

#include <gtest/gtest.h>

#include <map>

#include "core/log.h"
#include "db/keyvalue.h"
#include "db/odbc_connstr.h"

namespace velto::db {
namespace {

// The path style is an argument and not taken from the host, so the Windows and the POSIX rows
// both run on whatever system builds the tests.
constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// One rewrite: the driver picks the rule, base is the configured string and database is what the
// job asks for. The last two fields have defaults, so a row for a plain, silent success can stop
// after want.
struct Case {
  const char* driver;
  const char* base;
  const char* database;
  PathStyle style;
  const char* want;     // the connection string, or the error text when failing
  // Fields are filled in order, so a row that expects a log line must spell out false here first.
  bool fails = false;
  // Left empty, it demands that nothing is logged; it does not switch the check off.
  const char* logged = "";  // the one log line expected, if any
};

// The driver name is matched with its letter case: mysql has a rule, MySQL is refused. MySQL
// strings have the part behind the slash replaced, SQL Server strings have their database entry
// replaced or added, and the Access drivers get a file path built from the configured folder and
// the job's database. A refused name must fail with the exact message, which quotes the name and
// the character at fault.
TEST(BuildDatabaseConnectionStringTest, Table) {
  // SQL Server results are put together again from the entries, so empty entries and outer spaces
  // vanish, and each database key is replaced: " server=db ;; DATABASE=a;database=b " with c gives
  // server=db;database=c;database=c. For Access, FIRM.MDB gets Jet just as firm.mdb does, noext
  // falls to ACE, and a folder with odbc in its name gets the ODBC driver for both endings. In an
  // ADO string a data source that names a file gives its folder: C:\Data\old.mdb with
  // ..\2023\x.mdb becomes C:\2023\x.mdb.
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
      // A job's database selects a database on the configured server and
      // nothing else: no other host, no parameters of its own.
      {"mysql", "u:p@tcp(h:3306)/sales?tls=true", "x@tcp(other-host:3306)/y?allowCleartextPasswords=true", W,
       "database name 'x@tcp(other-host:3306)/y?allowCleartextPasswords=true' may not contain '@': a job can only "
       "select a database on the configured server",
       true},
      {"mysql", "u:p@tcp(h:3306)/sales", "y?allowCleartextPasswords=true", W,
       "database name 'y?allowCleartextPasswords=true' may not contain '?': a job can only select a database on the "
       "configured server",
       true},
      {"mysql", "u:p@tcp(h:3306)/sales", "a/b", W,
       "database name 'a/b' may not contain '/': a job can only select a database on the configured server", true},
      {"mysql", "u:p@tcp(h:3306)/sales", "tcp(x", W,
       "database name 'tcp(x' may not contain '(': a job can only select a database on the configured server", true},
      {"mysql", "u:p@tcp(h:3306)/sales", "x)", W,
       "database name 'x)' may not contain ')': a job can only select a database on the configured server", true},
      {"mysql", "u:p@tcp(h:3306)/sales?parseTime=true", "archive-2024_\u00fa\u010det.old", W,
       "u:p@tcp(h:3306)/archive-2024_\u00fa\u010det.old?parseTime=true"},

      // SQL Server: database / initial catalog replaced or added.
      {"mssql", "server=db;user id=u;Database=sales;", "archive", W, "server=db;user id=u;database=archive"},
      {"sqlserver", "Server=db; Initial Catalog=sales", "archive", W, "Server=db;initial catalog=archive"},
      {"sqlserver", "server=db;user id=u", "archive", W, "server=db;user id=u;database=archive"},
      {"mssql", " server=db ;; DATABASE=a;database=b ", "c", W, "server=db;database=c;database=c"},
      // Spaces around "=" hide the key: it stays and one is added.
      {"mssql", "server=db;Database = sales", "archive", W, "server=db;Database = sales;database=archive"},
      {"mssql", "", "archive", W, "database=archive"},
      {"mssql", "server=db;database=sales", "x;server=other-host;encrypt=disable", W,
       "database name 'x;server=other-host;encrypt=disable' may not contain ';': a job can only select a database on "
       "the configured server",
       true},
      {"sqlserver", "server=db", "x=y", W,
       "database name 'x=y' may not contain '=': a job can only select a database on the configured server", true},
      {"mssql", "server=db", "{x", W,
       "database name '{x' may not contain '{': a job can only select a database on the configured server", true},
      {"mssql", "server=db", "x}", W,
       "database name 'x}' may not contain '}': a job can only select a database on the configured server", true},
      // A leading quote would make the value run on past the next ";".
      {"mssql", "server=db", "'x", W,
       "database name ''x' may not begin with ''': a job can only select a database on the configured server", true},
      {"sqlserver", "server=db", " \"x", W,
       "database name ' \"x' may not begin with '\"': a job can only select a database on the configured server",
       true},
      {"mssql", "server=db;Database=sales", "Sales Archive O'Brien-2024", W,
       "server=db;database=Sales Archive O'Brien-2024"},
      // A braced or quoted value is one entry, ";" and "=" inside included.
      {"mssql", "server=db;password={p;database=x=y};user id=u", "archive", W,
       "server=db;password={p;database=x=y};user id=u;database=archive"},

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
      {"adodb", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\old.mdb;Jet OLEDB:Database Password=\"x;Data Source=y\"",
       "new.mdb", W,
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Data\\new.mdb;Jet OLEDB:Database Password=\"x;Data Source=y\""},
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
    SCOPED_TRACE(std::string(c.driver) + " | " + c.base + " | " + c.database);
    // Declared inside the loop, so lines logged for one row cannot count for the next.
    std::vector<std::string> lines;
    // Cuts the first 20 characters, the prefix ahead of the message, so the rows can hold the bare
    // text. A line shorter than that would make substr throw. The text is copied into a string, so
    // it does not depend on the view after the call.
    log::setSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
    auto got = buildDatabaseConnectionString(c.driver, c.base, c.database, c.style);
    // Reset before any check: a failing ASSERT leaves the test at once, and the sink would then
    // still hold a reference to the destroyed lines.
    log::setSink({});
    if (c.fails) {
      // An ASSERT, because the next line reads the error, which exists only on failure. The branch
      // for success does the same before it reads the value.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    if (*c.logged) {
      // The sink receives the line with its newline, so one is added here. Comparing the whole
      // vector also catches a second, unexpected line.
      EXPECT_EQ(lines, std::vector<std::string>{std::string(c.logged) + "\n"});
    } else {
      // This covers the failing rows as well: a refused database name is returned as an error and
      // not logged.
      EXPECT_TRUE(lines.empty());
    }
  }
}

// In the plain mysql form the mask runs from the first colon to the last @, so separators inside
// the password do not end it early: u:se:c@r/et@tcp(h)/db becomes u:****@tcp(h)/db. An empty
// password stays empty, in u:@tcp(h)/db as well as in Password= at the end of a list.
TEST(MaskConnectionPasswords, EveryForm) {
  // The driver decides how the text is read. A colon starts a password for mysql, while the pohoda
  // row C:\Data is only a folder and must come back unchanged.
  struct MaskCase {
    const char* driver;
    const char* in;
    const char* want;
  };
  // In key=value strings just the value is replaced: the key keeps its spelling and spacing, and a
  // space behind the value goes with it, so " PWD = secret " becomes " PWD = ****". Quotes and
  // braces are replaced along with the password they hold. Extended Properties is searched inside
  // its quotes, which is how PWD=inner is masked while DSN=x stays readable.
  const MaskCase cases[] = {
      {"mysql", "u:secret@tcp(h:3306)/db?parseTime=true", "u:****@tcp(h:3306)/db?parseTime=true"},
      {"mysql", "u:se:c@r/et@tcp(h)/db", "u:****@tcp(h)/db"},
      {"mysql", "u@tcp(h)/db", "u@tcp(h)/db"},
      {"mysql", "u:@tcp(h)/db", "u:@tcp(h)/db"},
      {"mysql", "u://secret@tcp(h)/db", "u:****@tcp(h)/db"},
      {"mysql", "mysql://u:secret@h:3306/db", "mysql:****@h:3306/db"},
      {"sqlserver", "sqlserver://sa:s%40cret@h:1433?database=x&password=two", "sqlserver://sa:****@h:1433?database=x&password=****"},
      {"sqlserver", "server=db;user id=u;Password=secret;database=x", "server=db;user id=u;Password=****;database=x"},
      {"mssql", "server=db; PWD = secret ;database=x", "server=db; PWD = ****;database=x"},
      {"mssql", "server=db;pwd={se;c}}ret};database=x", "server=db;pwd=****;database=x"},
      // Text behind a closing brace still belongs to the password entry.
      {"mssql", "server=db;pwd={se;c}ret;database=x;", "server=db;pwd=****;database=x;"},
      {"mssql", "server=db;Password=", "server=db;Password="},
      // A key=value list that begins like a URL is still read as entries.
      {"mssql", "tcp://db;server=db;password=secret", "tcp://db;server=db;password=****"},
      {"sqlserver", "sqlserver://sa:pw@h;password=two", "sqlserver://sa:****@h;password=****"},
      // The query's mask must not swallow a ";" entry's boundary and leave
      // that entry's password in view.
      {"mssql", "s://r?xpassword;y=u;password=&{p;c=1", "s://r?xpassword;y=****"},
      {"adodb", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\d\\a.mdb;Jet OLEDB:Database Password='p;w''x'",
       "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\d\\a.mdb;Jet OLEDB:Database Password=****"},
      {"adodb", "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=inner\";User ID=u",
       "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=****\";User ID=u"},
      {"pohoda", "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\d\\a.mdb;PWD=x",
       "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\d\\a.mdb;PWD=****"},
      {"pohoda", "C:\\Data", "C:\\Data"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(maskConnectionPasswords(c.driver, c.in), c.want) << c.in;
  }
}

// One braced or quoted password, holding ";" and "=", read the same way by
// the masking, the rewrite for a job's database and the ODBC translation.
TEST(KeyValueConnectionStrings, QuotedPasswordsStayWhole) {
  // One password in four forms: in the configured string, as plain text, masked, and in the
  // rewritten string, which must keep the quoting exactly as it was typed.
  struct PasswordCase {
    const char* in;
    // The value without its quoting, where a doubled closing mark stands for one: {a;b}}c=d} holds
    // a;b}c=d, and 'it''s;database=x' holds it's;database=x.
    const char* password;
    const char* masked;
    const char* rewritten;  // for the database archive
  };
  // Cutting at every ";" would turn password text into settings: the third row would gain
  // server=evil and encrypt=disable. In the first row the database=x=y inside the braces must not
  // be taken for the database entry either, so the rewrite leaves it alone and adds
  // database=archive at the end.
  const PasswordCase cases[] = {
      {"server=db;password={p;database=x=y};user id=u", "p;database=x=y", "server=db;password=****;user id=u",
       "server=db;password={p;database=x=y};user id=u;database=archive"},
      {"server=db; PWD = {a;b}}c=d} ;Database=sales", "a;b}c=d", "server=db; PWD = ****;Database=sales",
       "server=db;PWD = {a;b}}c=d};database=archive"},
      {"Server=db;Password=\"x;server=evil;encrypt=disable\";Initial Catalog=sales", "x;server=evil;encrypt=disable",
       "Server=db;Password=****;Initial Catalog=sales",
       "Server=db;Password=\"x;server=evil;encrypt=disable\";initial catalog=archive"},
      {"server=db;pwd='it''s;database=x'", "it's;database=x", "server=db;pwd=****",
       "server=db;pwd='it''s;database=x';database=archive"},
  };
  // The keys and values the FreeTDS translation of a string passes on.
  const auto translated = [](std::string_view in) {
    std::map<std::string, std::string> keys;
    auto t = odbc::translateSqlServer(in, odbc::SqlServerDriver::FreeTDS);
    EXPECT_TRUE(t.ok()) << in;
    if (!t.ok()) return keys;
    // The output is split with the same grammar as the input, so a password that the translation
    // quoted wrongly comes back changed. A key that occurs twice keeps its last value.
    for (const kv::Entry& e : kv::split(t->connString)) keys[std::string(e.key)] = kv::unquote(e.value);
    return keys;
  };
  const auto at = [](const std::map<std::string, std::string>& m, const std::string& k) {
    return m.count(k) ? m.at(k) : std::string("<none>");
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskConnectionPasswords("mssql", c.in), c.masked);
    auto rewritten = buildMSSQLConnectionString(c.in, "archive");
    // Has to hold before the rewritten string is read, both in the next line and as the second
    // input of the loop.
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().message();
    EXPECT_EQ(*rewritten, c.rewritten);
    // The configured and the rewritten string must translate to the same password and server, so a
    // rewrite that damaged the quoting shows up here even if its text looked plausible.
    for (const std::string& s : {std::string(c.in), *rewritten}) {
      const auto keys = translated(s);
      EXPECT_EQ(at(keys, "PWD"), c.password) << s;
      EXPECT_EQ(at(keys, "Server"), "db") << s;
      // No input sets encryption outside its password, so request is what the translation supplies
      // itself. The encrypt=disable in the third row is password text and must not change it.
      EXPECT_EQ(at(keys, "Encryption"), "request") << s;
    }
    // Checked for the rewritten string alone: outside their passwords, the inputs name sales or no
    // database.
    EXPECT_EQ(at(translated(*rewritten), "Database"), "archive");
  }
}

// Reads strings into entries first, then goes the other way: what quote writes, split and unquote
// must read back unchanged.
TEST(KeyValueConnectionStrings, Grammar) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // key as written, value; "-" for none
  // Keys keep their spaces while bare values lose the outer ones, and an empty segment still
  // counts as an entry. In a={x;y}}z}junk the doubled brace is a literal one, the next single
  // brace closes the value, and junk is skipped up to the ";", which leaves x;y}z. A brace or
  // quote opens a value only at its start, after blanks, so x{y is plain text. The first "=" ends
  // the key, so b=c=d has the value c=d.
  const std::pair<const char*, Pairs> cases[] = {
      {"a=1;b = two words ;;c", {{"a", "1"}, {"b ", "two words"}, {"", "-"}, {"c", "-"}}},
      {"a={x;y}}z}junk;b='q''r';c=\"s;t\"", {{"a", "x;y}z"}, {"b", "q'r"}, {"c", "s;t"}}},
      {"a=\t{x=y};b=c=d", {{"a", "x=y"}, {"b", "c=d"}}},
      // An unterminated value runs to the end.
      {"pwd={x;server=evil", {{"pwd", "x;server=evil"}}},
      {"a=x{y;b=1", {{"a", "x{y"}, {"b", "1"}}},
  };
  for (const auto& [in, want] : cases) {
    Pairs got;
    // The dash tells an entry without "=" from one whose value is empty; unquoting alone would
    // show both as empty text.
    for (const kv::Entry& e : kv::split(in)) got.emplace_back(e.key, e.hasValue ? kv::unquote(e.value) : "-");
    EXPECT_EQ(got, want) << in;
  }
  // Written values read back as themselves.
  for (const char* v : {"plain", "a;b", "x}y", "{z", " lead", "trail ", "\"q", "'q", "", "\t", "tab\t", "\nline",
                        "nbsp\xC2\xA0"}) {
    // The second entry proves that the written value ends where it should: a;b left bare would
    // give three entries and not two.
    const std::string written = "k=" + kv::quote(v) + ";n=1";
    const auto entries = kv::split(written);
    ASSERT_EQ(entries.size(), 2u) << v;
    // Bare values are trimmed, so " lead" survives only because quote wraps it. The empty string
    // must come back empty too.
    EXPECT_EQ(kv::unquote(entries[0].value), v);
  }
}

// The path rules the Access connection strings rely on.
TEST(PathsTest, WindowsAndPosixRules) {
  // One path and what each of the four functions makes of it. The folder and the base name are
  // taken from the path as given, not from its cleaned form: /srv/./x//y/ has the folder /srv/x/y,
  // since nothing follows its last slash, yet its base name is y.
  struct PathCase {
    PathStyle style;
    const char* path;
    // The rewrite table leans on this: D:\Other\x.mdb is absolute and stands alone, while D:x.mdb
    // is not and ends up below C:\Data.
    bool abs;
    const char* cleaned;
    const char* dir;
    const char* base;
  };
  // On Windows a path needs both a volume and a root to be absolute, so C:, C:a\b and \Data are
  // not. Going up stops at a root, as C:\..\a becomes C:\a, but a relative path keeps the steps it
  // cannot resolve: a\..\..\b becomes ..\b. The host and share of a network path together act as
  // the volume, so they are never split into folder and name.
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
  // A bare drive gets no separator, because C:\f would be a different file: C:f is relative to the
  // current folder of that drive.
  EXPECT_EQ(platform::joinPath({"C:", "f"}, W), "C:f");
  // Separators on both sides of the seam become one.
  EXPECT_EQ(platform::joinPath({"C:\\", "\\f"}, W), "C:\\f");
  // An empty part is skipped together with its separator; otherwise the result would be \f, which
  // starts at the root.
  EXPECT_EQ(platform::joinPath({"", "f"}, W), "f");
  EXPECT_EQ(platform::joinPath({"d", ""}, W), "d");
  // A rooted second part does not start the path afresh, so a caller that wants an absolute path
  // to stand alone must test for it before joining.
  EXPECT_EQ(platform::joinPath({"/a", "/b"}, P), "/a/b");
}

}  // namespace
}  // namespace velto::db
