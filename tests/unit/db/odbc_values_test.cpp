// The ODBC client's conversions of what the drivers hand out, on crafted
// values: SQL Server cannot run here.
#include "db/odbc_values.h"

#include <gtest/gtest.h>

#include <sqlext.h>

#include <cstring>

namespace velto::db::odbc {
namespace {

// The planner answers in two ways, and both are checked: the returned plan says how to fetch a
// value and with what scale, while the Column handed in by reference receives the type name and
// scan kind.
TEST(PlanColumnTest, TypeNamesScanKindsAndReads) {
  using S = ScanKind;
  struct Case {
    Dialect dialect;
    SQLSMALLINT sqlType;
    const char* native;
    SQLSMALLINT scale;
    // The column name is left empty and not compared; the loop looks at dbType and kind alone.
    Column want;
    Fetch fetch;
    SQLSMALLINT wantScale;
  };
  const Case cases[] = {
      // MONEY arrives as decimal text with exactly four decimals.
      {Dialect::SqlServer, SQL_DECIMAL, "money", 4, {"", "MONEY", S::Bytes}, Fetch::Decimal, 4},
      {Dialect::SqlServer, SQL_DECIMAL, "smallmoney", 4, {"", "SMALLMONEY", S::Bytes}, Fetch::Decimal, 4},
      {Dialect::SqlServer, SQL_NUMERIC, "decimal", 2, {"", "DECIMAL", S::Bytes}, Fetch::Decimal, 2},
      {Dialect::SqlServer, SQL_GUID, "uniqueidentifier", 0, {"", "UNIQUEIDENTIFIER", S::Bytes}, Fetch::Guid, 0},
      // TIME and DATETIMEOFFSET are read as the drivers' binary structures.
      {Dialect::SqlServer, SQL_SS_TIME2_, "time", 7, {"", "TIME", S::Other}, Fetch::Time2, 7},
      {Dialect::SqlServer, SQL_SS_TIMESTAMPOFFSET_, "datetimeoffset", 7, {"", "DATETIMEOFFSET", S::Other},
       Fetch::Offset, 7},
      {Dialect::SqlServer, SQL_TYPE_TIME, "time", 0, {"", "TIME", S::Other}, Fetch::Time, 0},
      {Dialect::SqlServer, SQL_TYPE_TIMESTAMP, "datetime2", 7, {"", "DATETIME2", S::Other}, Fetch::Timestamp, 7},
      {Dialect::SqlServer, SQL_TYPE_TIMESTAMP, "datetime", 3, {"", "DATETIME", S::Other}, Fetch::Timestamp, 3},
      {Dialect::SqlServer, SQL_SS_VARIANT_, "sql_variant", 0, {"", "SQL_VARIANT", S::None}, Fetch::Text, 0},
      {Dialect::Access, SQL_NUMERIC, "CURRENCY", 4, {"", "ADCURRENCY", S::Float64}, Fetch::Double, 4},
      {Dialect::Access, SQL_GUID, "GUID", 0, {"", "ADGUID", S::Text}, Fetch::Text, 0},
      {Dialect::Generic, SQL_INTEGER, "integer unsigned", 0, {"", "INTEGER", S::Int64}, Fetch::Int, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    // A fresh Column for each case, so that a field planColumn failed to set cannot pass with the
    // previous row's value.
    Column col;
    const ColumnPlan plan = planColumn(c.dialect, c.sqlType, c.native, c.scale, col);
    EXPECT_EQ(col.dbType, c.want.dbType);
    EXPECT_EQ(col.kind, c.want.kind);
    EXPECT_EQ(plan.fetch, c.fetch);
    EXPECT_EQ(plan.scale, c.wantScale);
  }
}

template <typename T>
std::string bytesOf(const T& v) {
  // The string is sized first and then filled by memcpy, which copies the object representation as
  // it lies in memory, the way a binary fetch delivers it. T has to be trivially copyable.
  std::string b(sizeof v, '\0');
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The fraction is in nanoseconds and must survive down to its 100 ns digit. A time of day has no
// date, so it is placed on 1 January of year 1 with offset 0.
TEST(SqlServerBinaryTimesTest, TimeOfDayKeepsItsFraction) {
  const std::pair<SsTime2, Time> cases[] = {
      {{12, 34, 56, 123456700}, {1, 1, 1, 12, 34, 56, 123456700, 0}},
      {{0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0}},
      {{23, 59, 59, 999999900}, {1, 1, 1, 23, 59, 59, 999999900, 0}},
  };
  for (const auto& [in, want] : cases) {
    auto got = timeOfDayFromBinary(bytesOf(in));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // Six bytes are half of the 12-byte structure, so the value has to be refused by its size before
  // any field is read.
  auto shortValue = timeOfDayFromBinary(std::string(6, '\0'));
  ASSERT_FALSE(shortValue.ok());
  EXPECT_EQ(shortValue.error().message(), "unexpected TIME value of 6 bytes");
}

// Hours and minutes of the offset both carry the sign: -5 and -30 make -(18000 + 1800) = -19800
// seconds. The date and time fields stay as sent and are not shifted to UTC.
TEST(SqlServerBinaryTimesTest, OffsetTimesKeepTheirCivilTimeAndOffset) {
  const std::pair<SsTimestampOffset, Time> cases[] = {
      {{2024, 2, 29, 23, 59, 59, 999999900, -5, -30}, {2024, 2, 29, 23, 59, 59, 999999900, -(5 * 3600 + 30 * 60)}},
      {{2024, 1, 2, 3, 4, 5, 0, 14, 0}, {2024, 1, 2, 3, 4, 5, 0, 14 * 3600}},
      {{1, 1, 1, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0}},
      {{9999, 12, 31, 23, 59, 59, 100, 0, 45}, {9999, 12, 31, 23, 59, 59, 100, 45 * 60}},
  };
  for (const auto& [in, want] : cases) {
    auto got = offsetTimeFromBinary(bytesOf(in));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // A TIME's bytes are not a DATETIMEOFFSET.
  auto wrong = offsetTimeFromBinary(bytesOf(SsTime2{1, 2, 3, 4}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "unexpected DATETIMEOFFSET value of 12 bytes");
}

TEST(SqlServerGuidTest, StorageOrder) {
  const SQLGUID g{0x33221100, 0x5544, 0x7766, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  // The first three fields are little-endian integers, so 0x33221100 is stored as 00 11 22 33,
  // while the last eight bytes keep their order. The explicit length 16 is needed because the
  // expected text begins with a NUL.
  EXPECT_EQ(guidStorageBytes(g), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
}

}  // namespace
}  // namespace velto::db::odbc
