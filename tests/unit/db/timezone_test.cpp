#include "db/timezone.h"

#include <gtest/gtest.h>

namespace velto::db {
namespace {

TEST(TimeZoneTest, CivilTimesGetTheOffsetInEffect) {
  auto prague = TimeZone::load("Europe/Prague");
  ASSERT_TRUE(prague.ok()) << prague.error().message();
  auto ny = TimeZone::load("America/New_York");
  ASSERT_TRUE(ny.ok());
  struct Case {
    const TimeZone* zone;
    int y, mo, d, h;
    Time want;
  };
  const Case cases[] = {
      {&*prague, 2024, 1, 15, 12, {2024, 1, 15, 12, 0, 0, 0, 3600}},
      {&*prague, 2024, 7, 1, 12, {2024, 7, 1, 12, 0, 0, 0, 7200}},
      {&*ny, 2024, 7, 1, 12, {2024, 7, 1, 12, 0, 0, 0, -4 * 3600}},
      {&*ny, 1900, 1, 1, 0, {1900, 1, 1, 0, 0, 0, 0, -5 * 3600}},
      // Out-of-range fields are carried over as Go's time.Date does.
      {&*prague, 2024, 0, 0, 0, {2023, 11, 30, 0, 0, 0, 0, 3600}},
      {&*prague, 2024, 13, 1, 0, {2025, 1, 1, 0, 0, 0, 0, 3600}},
  };
  for (const auto& c : cases) {
    const Time got = c.zone->civil(c.y, c.mo, c.d, c.h, 0, 0, 0);
    EXPECT_EQ(got, c.want) << c.zone->name() << " " << c.y << "-" << c.mo << "-" << c.d;
  }
  const Time utc = TimeZone::utc().civil(2024, 2, 30, 25, 0, 0, 5);
  EXPECT_EQ(utc, (Time{2024, 3, 2, 1, 0, 0, 5, 0}));
}

TEST(TimeZoneTest, Names) {
  EXPECT_TRUE(TimeZone::load("")->isUTC());
  EXPECT_TRUE(TimeZone::load("UTC")->isUTC());
  EXPECT_EQ(TimeZone::load("Local")->name(), "Local");
  for (const char* bad : {"Nowhere/Land", "../etc/passwd", "/etc/localtime", "Europe"}) {
    auto z = TimeZone::load(bad);
    ASSERT_FALSE(z.ok()) << bad;
    EXPECT_EQ(z.error().message(), std::string("unknown time zone ") + bad);
  }
}

}  // namespace
}  // namespace velto::db
