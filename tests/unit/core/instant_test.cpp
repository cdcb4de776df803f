/*
 * Holds Instant to the behaviour of Go's time.Time in RFC 3339 text, JSON, arithmetic and the long
 * text form. Tests build an Instant from epoch seconds, nanoseconds and an offset, or parse one
 * from text, then read it back through accessors and formatters. An Error is truthy when something
 * failed, so EXPECT_FALSE on a toJSON or fromJSON result means success. The local-zone test is
 * left out on Windows, where the ZoneGuard header is not included.
 */
#include "core/instant.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"

#ifndef _WIN32
#include "core/zone_guard.h"
#endif

namespace velto {
namespace {

std::string json(const Instant& t) {
  std::string out;
  json::Writer w(out);
  EXPECT_FALSE(t.toJSON(w));
  return out;
}

TEST(Instant, ZeroIsGoZeroTime) {
  const Instant zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(json(zero), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(zero.goString(), "0001-01-01 00:00:00 +0000 UTC");
  auto parsed = Instant::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
  // Second 0 here is the Unix epoch in 1970, which must stay distinct from the zero value in year
  // 1.
  EXPECT_FALSE(Instant::atOffset(0, 0, 0).isZero());
}

TEST(Instant, ParsesGoRFC3339) {
  struct Case {
    const char* in;
    std::int64_t sec;
    std::int32_t nsec;
    // Seconds east of UTC, so -05:30 is -(5 * 3600 + 30 * 60) = -19800.
    std::int32_t offset;
    const char* back;  // written again
  };
  const Case cases[] = {
      {"2025-01-31T13:05:09Z", 1738328709, 0, 0, "2025-01-31T13:05:09Z"},
      {"2025-01-31T14:05:09.1234567+01:00", 1738328709, 123456700, 3600, "2025-01-31T14:05:09.1234567+01:00"},
      {"2025-01-31T14:05:09.000+01:00", 1738328709, 0, 3600, "2025-01-31T14:05:09+01:00"},
      // Digits past the ninth are dropped, not rounded.
      {"2025-01-31T13:05:09.1234567899Z", 1738328709, 123456789, 0, "2025-01-31T13:05:09.123456789Z"},
      {"2025-01-31T07:35:09-05:30", 1738328709, 0, -19800, "2025-01-31T07:35:09-05:30"},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Instant::parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->unixSeconds(), c.sec) << c.in;
    EXPECT_EQ(t->nanos(), c.nsec) << c.in;
    EXPECT_EQ(t->offsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(t->rfc3339(), c.back) << c.in;
  }
}

TEST(Instant, RefusesWhatIsNotRFC3339) {
  const char* bad[] = {
      "", "2025-01-31", "2025-01-31 13:05:09Z", "2025-01-31t13:05:09Z", "2025-13-01T00:00:00Z",
      "2025-02-29T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T13:05:09", "2025-01-31T13:05:09+0100",
      "2025-01-31T13:05:09+24:00", "2025-01-31T13:05:09.Z", "2025-01-31T13:05:09z", "x025-01-31T13:05:09Z",
  };
  for (const char* s : bad) {
    auto t = Instant::parse(s);
    ASSERT_FALSE(t) << s;
    EXPECT_NE(t.error().message().find("parsing time"), std::string::npos) << t.error().message();
  }
}

TEST(Instant, ReadsJSONAsGoDoes) {
  auto doc = json::parse(R"([null, 12, "2025-01-31T13:05:09Z", "2025-01-31T13:05:09\u005a"])");
  ASSERT_TRUE(doc);
  const json::Value v = doc->root();
  Instant t = Instant::atOffset(5, 0, 0);
  EXPECT_FALSE(Instant::fromJSON(v.at(0), t));  // null leaves it alone
  EXPECT_EQ(t.unixSeconds(), 5);
  EXPECT_EQ(Instant::fromJSON(v.at(1), t).message(), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_FALSE(Instant::fromJSON(v.at(2), t));
  EXPECT_EQ(t.unixSeconds(), 1738328709);
  // Go parses the raw bytes: an escaped letter is not a time.
  EXPECT_TRUE(Instant::fromJSON(v.at(3), t));
}

TEST(Instant, ArithmeticAndOrder) {
  const Instant a = Instant::atOffset(100, 999999999, 3600);
  const Instant b = a.add(std::chrono::nanoseconds(1));
  EXPECT_EQ(b.unixSeconds(), 101);
  EXPECT_EQ(b.nanos(), 0);
  EXPECT_EQ(b.offsetSeconds(), 3600);
  EXPECT_TRUE(a.before(b));
  EXPECT_TRUE(b.after(a));
  EXPECT_FALSE(a.after(a));
  EXPECT_EQ(b.sub(a).count(), 1);
  // 100 - 300 gives second -200 with the fraction unchanged: nanos() stays non-negative and counts
  // forward even before the epoch.
  const Instant c = a.add(-std::chrono::minutes(5));
  EXPECT_EQ(c.unixSeconds(), -200);
  EXPECT_EQ(c.nanos(), 999999999);
  EXPECT_EQ(a.sub(c), std::chrono::minutes(5));
  // Go's zero time is further back than a duration reaches.
  EXPECT_EQ(a.sub(Instant()), std::chrono::nanoseconds::max());
  // A 64-bit nanosecond count spans about 292 years either way, far less than the distance from
  // year 1 to 1970, so both differences clamp to the limits instead of wrapping.
  EXPECT_EQ(Instant().sub(a), std::chrono::nanoseconds::min());
}

TEST(Instant, StringFormOfAFixedOffset) {
  EXPECT_EQ(Instant::atOffset(1738328709, 123456700, 0).goString(), "2025-01-31 13:05:09.1234567 +0000 UTC");
  // With no zone name known, the offset is printed a second time in the name's place; offset 0
  // prints UTC.
  EXPECT_EQ(Instant::atOffset(1738328709, 0, -19800).goString(), "2025-01-31 07:35:09 -0530 -0530");
}

#ifndef _WIN32
TEST(Instant, LocalTimesCarryTheZoneNameWhenGoWouldKnowIt) {
  // Must stay alive to the end of the test: the results below depend on the local zone, which is
  // +01:00 in January and +02:00 in July.
  testing::ZoneGuard zone("Europe/Prague");
  const auto now = Instant::local(std::chrono::system_clock::time_point(std::chrono::seconds(1738328709)) +
                                  std::chrono::nanoseconds(123456700));
  EXPECT_EQ(now.rfc3339(), "2025-01-31T14:05:09.1234567+01:00");
  EXPECT_EQ(now.goString(), "2025-01-31 14:05:09.1234567 +0100 CET");
  // Read back with the local zone's offset: local again, with the name.
  auto summer = Instant::parse("2025-07-01T02:00:00+02:00");
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->goString(), "2025-07-01 02:00:00 +0200 CEST");
  // An offset the local zone does not have then: known by the offset only.
  auto other = Instant::parse("2025-07-01T01:00:00+01:00");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->goString(), "2025-07-01 01:00:00 +0100 +0100");
}
#endif

}  // namespace
}  // namespace velto
