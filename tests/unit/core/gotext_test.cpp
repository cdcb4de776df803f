/*
 * Pins down text output that has to match Go's formatting byte for byte: values and maps, floats,
 * string lists, durations and timestamps. Most tests are tables of input and exact expected text,
 * with rows placed at the edges where the notation changes. Time tests build instants from Unix
 * seconds through one helper, and those that depend on the local zone use a fixture that swaps the
 * TZ variable and puts it back.
 */
#include "core/gotext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace velto::gotext {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

std::string valueText(const std::string& json) {
  auto doc = json::parse(json);
  // ASSERT macros need a void function, so a parse failure is recorded here and an empty string is
  // returned.
  EXPECT_TRUE(doc.ok()) << json;
  return doc.ok() ? formatValue(doc->root()) : "";
}

TEST(GoText, ValuesInMapNotation) {
  // Lists and maps are separated by single spaces and strings are not quoted, so an empty string
  // inside a list shows only as two spaces in a row.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"not found","code":404})", "map[code:404 error:not found]"},
      {R"({})", "map[]"},
      {R"({"a":""})", "map[a:]"},
      // Keys in byte order, later duplicates win, nested maps and lists.
      {R"({"b":{"y":1,"x":[1,2]},"a":"x y","B":2,"é":1,"a":"later"})",
       "map[B:2 a:later b:map[x:[1 2] y:1] \xc3\xa9:1]"},
      {R"([true,false,null,[],{},"",[1,"a",[2]]])", "[true false <nil> [] map[]  [1 a [2]]]"},
      {R"("text")", "text"},
      {R"(null)", "<nil>"},
      // Numbers are float64 printed with %v.
      {R"([0.5,123456,1234567,1e6,1.5e-05,0.0001,0.00001,-0,100000,1e21])",
       "[0.5 123456 1.234567e+06 1e+06 1.5e-05 0.0001 1e-05 -0 100000 1e+21]"},
      {R"([12345678901234567890,999999,0.000123456,1e-320,123456.7,1234567.8,1.7976931348623157e308])",
       "[1.2345678901234567e+19 999999 0.000123456 1e-320 123456.7 1.2345678e+06 1.7976931348623157e+308]"},
      // A number beyond float64 is nil in Go's map.
      {R"({"a":1e400,"b":1})", "map[a:<nil> b:1]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(valueText(in), want) << in;
}

TEST(GoText, ObjectTextOfNonObjectsIsEmptyMap) {
  for (const char* in : {R"([1])", R"("x")", "1", "null"}) {
    auto doc = json::parse(in);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(formatObject(doc->root()), "map[]") << in;
  }
  // A default-made value, which comes from no document, is treated like any other non-object.
  EXPECT_EQ(formatObject(json::Value()), "map[]");
  auto doc = json::parse(R"({"error":"x"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(formatObject(doc->root()), "map[error:x]");
}

TEST(GoText, DeepValuesDoNotRecurse) {
  // With 10000 levels, a formatter calling itself for each one could exhaust the stack. Nested
  // empty lists print exactly as they are written, so the input doubles as the expected text.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto doc = json::parse(deep);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(formatValue(doc->root()), deep);
}

TEST(GoText, FloatsAndLists) {
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // Exponents begin at 1e6 and below 0.0001, so 999999.5 and 0.0001 stay plain. Digits are the
  // fewest that read back to the same double, which for 0.1 + 0.2 takes 17.
  const std::pair<double, const char*> floats[] = {
      {-2.5, "-2.5"},        {0.0, "0"},          {-0.0, "-0"},         {999999.5, "999999.5"},
      {1e6, "1e+06"},        {0.0001, "0.0001"},  {0.00001, "1e-05"},  {1152921504606846976.0, "1.152921504606847e+18"},
      {123456.7, "123456.7"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(formatFloat(v), want) << want;
  EXPECT_EQ(formatStrings({}), "[]");
  EXPECT_EQ(formatStrings({"a", "b c"}), "[a b c]");
}

// Below one second a single unit is used, so 1500 ns is "1.5µs". From a minute up the smaller
// units are shown even when zero: 300 s is "5m0s". The smallest int64 has no positive counterpart,
// so simply negating it would overflow.
TEST(GoText, DurationsLikeTimeDuration) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {999999, "999.999\xc2\xb5s"},
      {1000001, "1.000001ms"},
      {500000000, "500ms"},
      {1500000000, "1.5s"},
      {59999000000, "59.999s"},
      {61000000000, "1m1s"},
      {300000000000, "5m0s"},
      {3600000000000, "1h0m0s"},
      {5400000000000, "1h30m0s"},
      {3600000000001, "1h0m0.000000001s"},
      {-1000000000, "-1s"},
      {-1500, "-1.5\xc2\xb5s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(formatDuration(nanoseconds(ns)), want) << ns;
}

// The clock's own tick may be coarser than a nanosecond, which is why the sum needs an explicit
// cast.
system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(GoText, CivilTimeAcrossTheCalendar) {
  struct Case {
    std::int64_t secs;
    int offset;
    std::string want;
  };
  // Offsets are seconds east of UTC: 23:31:36 plus 3600 falls on the next day, and minus 34200
  // gives 14:01:36. The rows for 2000 and 1900 cover a century year with a leap day and one
  // without.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-2203891200, 0, "1900-03-01T00:00:00Z"},
      {-5000000000, 0, "1811-07-23T15:06:40Z"},
      {7258118400, 0, "2200-01-01T00:00:00Z"},
      {1766100696, 3600, "2025-12-19T00:31:36+01:00"},
      {1766100696, -(9 * 3600 + 30 * 60), "2025-12-18T14:01:36-09:30"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendRFC3339Nano(out, civilTime(at(c.secs), c.offset));
    EXPECT_EQ(out, c.want) << c.secs;
  }
  // Years outside four digits print as Go's time.Format does.
  std::string wide;
  appendRFC3339Nano(wide, DateTime{-1, 12, 31, 23, 59, 59, 0, 0});
  wide += ' ';
  appendRFC3339Nano(wide, DateTime{10000, 1, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(wide, "-0001-12-31T23:59:59Z 10000-01-01T00:00:00Z");
  // Before 1970 the fraction still counts forward from the whole second.
  const DateTime t = civilTime(at(-1, 500000000));
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.nanosecond, 500000000);
  // The earliest instant the clock holds.
  std::string earliest;
  appendRFC3339Nano(earliest, civilTime(at(0, std::numeric_limits<std::int64_t>::min())));
  EXPECT_EQ(earliest, "1677-09-21T00:12:43.145224192Z");
}

// The fraction is dropped, not rounded: 36.999999999 s stays 36. Half a second before 1970 goes
// back to 23:59:59 and not forward to midnight.
TEST(GoText, UTCStampsCutTheFraction) {
  EXPECT_EQ(formatUTC(at(1766100696, 999999999)), "2025-12-18T23:31:36Z");
  EXPECT_EQ(formatUTC(at(-1, 500000000)), "1969-12-31T23:59:59Z");
}

#ifndef _WIN32
// Sets TZ for one test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Remembered separately because an unset TZ and an empty one are different settings. The text
    // is copied, since a later setenv may invalidate the pointer.
    hadTZ_ = tz != nullptr;
    if (hadTZ_) oldTZ_ = tz;
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library need not notice a changed variable until it is told to read it again.
    tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(LocalZone, LocalStampsCarryTheZoneOffset) {
  use("UTC0");
  EXPECT_EQ(formatLocal(at(1766100696)), "2025-12-18T23:31:36Z");
  EXPECT_EQ(formatLocal(at(1766100696, 120000000)), "2025-12-18T23:31:36.12Z");
  // In this notation the sign counts westward, so "CET-1" is one hour ahead of UTC. The rules
  // after the names switch to summer time, hence +01:00 in December and +02:00 in July.
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(formatLocal(at(1766100696, 1)), "2025-12-19T00:31:36.000000001+01:00");
  EXPECT_EQ(formatLocal(at(1751328000)), "2025-07-01T02:00:00+02:00");
  use("IST-5:30");
  EXPECT_EQ(formatLocal(at(1766100696)), "2025-12-19T05:01:36+05:30");
  use("EST5");
  EXPECT_EQ(formatLocal(at(1766100696, 500000000)), "2025-12-18T18:31:36.5-05:00");
}

TEST_F(LocalZone, UTCStampsIgnoreTheLocalZone) {
  // 23:59:59.9 local time east of UTC is the previous UTC hour, fraction cut off.
  use("JST-9");
  const auto t = at(1766069999, 900000000);  // 2025-12-18T23:59:59.9+09:00
  EXPECT_EQ(formatLocal(t), "2025-12-18T23:59:59.9+09:00");
  EXPECT_EQ(formatUTC(t), "2025-12-18T14:59:59Z");
}
#endif

}  // namespace
}  // namespace velto::gotext
