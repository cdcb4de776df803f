// The ODBC client's Windows path (the wide-character calls into odbc32.dll)
// under Wine, whose odbc32 hands the calls to the host's unixODBC and its
// drivers: SQLite through the SQLite3 ODBC driver, FreeTDS with the
// stand-in SQL Server, and the SQL Server connection string for Microsoft's
// driver, which ./run registers as FreeTDS (no server). The drivers run on
// the Linux side, so file names given to them are Linux paths.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include <fmt/format.h>

#include "db/cell_text.h"
#include "db/fake_tds_server.h"
#include "db/odbc_client.h"

namespace velto::db::odbc {
namespace {

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class OdbcUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!underWine()) GTEST_SKIP() << "the host drivers are reached through Wine only";
    const std::string name = "velto-odbc-wine-" + std::to_string(::GetCurrentProcessId()) + ".db";
    linuxFile_ = "/tmp/" + name;
    windowsFile_ = L"Z:\\tmp\\" + std::wstring(name.begin(), name.end());
  }
  void TearDown() override {
    if (!windowsFile_.empty()) ::DeleteFileW(windowsFile_.c_str());
  }

  std::string sqlite() const { return "Driver={SQLite3};Database=" + linuxFile_; }

  std::string linuxFile_;
  std::wstring windowsFile_;
};

// Text stays inside the Basic Multilingual Plane: the host side (unixODBC
// and the SQLite driver) turns UTF-16 into UTF-8 one unit at a time, so a
// surrogate pair arrives broken (Windows' own drivers take it whole).
TEST_F(OdbcUnderWine, TextAndTypesCrossTheWideCalls) {
  auto conn = openRaw(sqlite(), Dialect::Generic);
  ASSERT_TRUE(conn.ok());
  for (const char* sql : {
           "CREATE TABLE \"\u00fa\u010dty\" (id INTEGER, n\u00e1zev VARCHAR(40), castka DOUBLE, ts TIMESTAMP)",
           "INSERT INTO \"\u00fa\u010dty\" VALUES (1, 'P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 "
           "\u20ac \u4e2d', 12.5, '2024-01-02 03:04:05')",
           "INSERT INTO \"\u00fa\u010dty\" VALUES (2, NULL, NULL, NULL)",
       }) {
    auto r = (*conn)->query(Context(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  auto got = fetchRows(**conn, "SELECT id, n\u00e1zev, castka, ts FROM \"\u00fa\u010dty\" ORDER BY id");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->columns.size(), 4u);
  EXPECT_EQ(got->columns[1].name, "n\u00e1zev");
  EXPECT_EQ(got->columns[1].kind, ScanKind::Text);
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(got->rows[0], (std::vector<std::string>{
                              "int:1", "text:P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 \u20ac \u4e2d",
                              "float:12.5", "time:2024-01-02 03:04:05.000000000 +0"}));
  EXPECT_EQ(got->rows[1], (std::vector<std::string>{"int:2", "null", "null", "null"}));
}

TEST_F(OdbcUnderWine, StatementErrorsCarryTheDriversDiagnostics) {
  auto conn = openRaw(sqlite(), Dialect::Generic);
  ASSERT_TRUE(conn.ok());
  auto got = fetchRows(**conn, "SELEC 1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("[", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("syntax error"), std::string::npos) << got.error().message();
}

// Long text comes in pieces of 2047 UTF-16 units; the driver splits the
// surrogate pair of a character outside the Basic Multilingual Plane between
// two pieces when it falls on the boundary.
TEST_F(OdbcUnderWine, SurrogatePairAcrossPieces) {
  testing::FakeTdsServer server;
  auto conn = openRaw(
      fmt::format("Driver={{FreeTDS}};Server=127.0.0.1;Port={};TDS_Version=7.4;UID=u;PWD=p", server.port()),
      Dialect::SqlServer);
  ASSERT_TRUE(conn.ok());
  auto got = fetchRows(**conn, "SELECT v FROM velto_split_pair");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->rows.size(), 1u);
  EXPECT_EQ(got->rows[0][0], "text:" + std::string(2046, 'a') + "\U0001F600b");
}

TEST_F(OdbcUnderWine, SqlServerStringReachesTheDriverAndFailsWithoutThePassword) {
  // Microsoft's driver name, served by FreeTDS; nothing listens on port 1.
  auto conn = openSqlServer("server=127.0.0.1,1;user id=sa;password=Top-Secret-9;database=x;connection timeout=5");
  ASSERT_TRUE(conn.ok());
  auto rows = (*conn)->query(Context(), "SELECT 1");
  ASSERT_FALSE(rows.ok());
  const std::string text = rows.error().message();
  EXPECT_EQ(text.rfind("[08", 0), 0u) << text;  // a connection failure, as the driver reports it
  EXPECT_EQ(text.find("Top-Secret-9"), std::string::npos) << text;
}

}  // namespace
}  // namespace velto::db::odbc
