/*
 * Checks that a civil date and time gets the UTC offset its zone has at that moment, and that
 * out-of-range fields are normalised. Zones are loaded by name, then asked through civil() for a
 * Time whose fields and offset are compared. Real zones cover listed transitions and the years
 * after them; small zone files built in memory and written to a temporary directory cover the
 * forms a footer rule can take. That directory is found through the ZONEINFO environment variable,
 * which is process-wide, so it has to be set before the loads and removed afterwards.
 */
#include "db/timezone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velto::db {
namespace {

TEST(TimeZoneTest, CivilTimesGetTheOffsetInEffect) {
  auto prague = TimeZone::load("Europe/Prague");
  ASSERT_TRUE(prague.ok()) << prague.error().message();
  auto ny = TimeZone::load("America/New_York");
  ASSERT_TRUE(ny.ok());
  struct Case {
    // Points into the loaded results above, which therefore have to outlive the table.
    const TimeZone* zone;
    int y, mo, d, h;
    Time want;
  };
  // Offsets are seconds east of UTC, so New York's are negative. In the carried-over rows month 0
  // of 2024 is December 2023 and day 0 the day before its first, which gives 30 November 2023.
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
  // 30 February 2024 is 1 March in a leap year, and hour 25 adds one more day and leaves 01:00,
  // hence 2 March. The 5 nanoseconds pass through.
  const Time utc = TimeZone::utc().civil(2024, 2, 30, 25, 0, 0, 5);
  EXPECT_EQ(utc, (Time{2024, 3, 2, 1, 0, 0, 5, 0}));
}

// Zone files list transitions up to 2037 at most; later times follow the
// rule at the file's end.
TEST(TimeZoneTest, TimesAfterTheLastListedTransitionFollowTheZonesRule) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi, s;
    std::int32_t offsetHours;
  };
  // Clocks in Prague skip 02:00 to 02:59 on 25 March 2040 and repeat it on 28 October, so the rows
  // stay just outside those hours, where one offset applies. For Jerusalem, M3.4.4/26 means 26
  // hours into the fourth Thursday, 22 March 2040, which is 02:00 on Friday the 23rd: 01:00 is
  // still winter time and 03:00 is summer time.
  const Case cases[] = {
      {"Europe/Prague", 2037, 7, 1, 12, 0, 0, 2},
      {"Europe/Prague", 2040, 7, 1, 12, 0, 0, 2},
      {"Europe/Prague", 2040, 1, 15, 12, 0, 0, 1},
      // Around the switches of 2040 (last Sundays of March and October).
      {"Europe/Prague", 2040, 3, 25, 1, 59, 59, 1},
      {"Europe/Prague", 2040, 3, 25, 3, 0, 0, 2},
      {"Europe/Prague", 2040, 10, 28, 3, 0, 0, 1},
      {"Europe/Prague", 9999, 7, 1, 12, 0, 0, 2},
      {"Europe/Prague", 9999, 12, 31, 23, 59, 59, 1},
      {"America/New_York", 2040, 7, 1, 12, 0, 0, -4},
      {"America/New_York", 2040, 12, 1, 12, 0, 0, -5},
      {"America/New_York", 9999, 12, 31, 0, 0, 0, -5},
      // Southern hemisphere: summer time spans the turn of the year.
      {"Australia/Sydney", 2040, 1, 15, 12, 0, 0, 11},
      {"Australia/Sydney", 2040, 7, 1, 12, 0, 0, 10},
      {"Australia/Sydney", 9999, 12, 31, 23, 59, 59, 11},
      {"America/Santiago", 2040, 1, 15, 12, 0, 0, -3},
      {"America/Santiago", 2040, 7, 1, 12, 0, 0, -4},
      {"America/Santiago", 9999, 12, 31, 0, 0, 0, -3},
      {"Pacific/Auckland", 2040, 1, 15, 12, 0, 0, 13},
      {"Pacific/Auckland", 2040, 7, 1, 12, 0, 0, 12},
      // Switch times past midnight and before it (M3.4.4/26, M3.5.0/-1).
      {"Asia/Jerusalem", 2040, 3, 23, 1, 0, 0, 2},
      {"Asia/Jerusalem", 2040, 3, 23, 3, 0, 0, 3},
      {"America/Nuuk", 2040, 7, 1, 12, 0, 0, -1},
      {"America/Nuuk", 2040, 12, 1, 12, 0, 0, -2},
  };
  for (const auto& c : cases) {
    auto zone = TimeZone::load(c.zone);
    ASSERT_TRUE(zone.ok()) << zone.error().message();
    const Time got = zone->civil(c.y, c.mo, c.d, c.h, c.mi, c.s, 0);
    // The casts are required, as brace initialisation rejects narrowing an int to a byte.
    // Comparing the whole Time also proves that the civil fields come back unchanged.
    const Time want{c.y,
                    static_cast<std::uint8_t>(c.mo),
                    static_cast<std::uint8_t>(c.d),
                    static_cast<std::uint8_t>(c.h),
                    static_cast<std::uint8_t>(c.mi),
                    static_cast<std::uint8_t>(c.s),
                    0,
                    c.offsetHours * 3600};
    EXPECT_EQ(got, want) << c.zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi
                         << " offset " << got.offsetSeconds;
  }
}

// A TZif file of version 2 without transitions: one standard type of
// `offset` seconds and the footer rule alone.
std::string tzifWithRule(std::int32_t offset, const std::string& rule) {
  // Magic and version take 5 bytes and the reserved area 15; the six counts that follow bring the
  // header to 44 bytes.
  std::string header = "TZif2" + std::string(15, '\0');
  // TZif integers are big-endian, so the highest byte is appended first, whatever the host's byte
  // order.
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  for (std::uint32_t n : {0u, 0u, 0u, 0u, 1u, 4u}) be32(header, n);
  std::string block;
  // The cast keeps the two's complement bits: -18000 is written as FF FF B9 B0.
  be32(block, static_cast<std::uint32_t>(offset));
  // A zero daylight flag and abbreviation index 0, then the abbreviation with its NUL, four
  // characters as charcnt announces. The explicit length keeps the two NULs from ending the
  // literal.
  block += std::string("\0\0", 2) + "XST" + std::string(1, '\0');
  // Version 2 repeats header and data with 64-bit transition times. With no transitions listed
  // both copies have the same bytes, so one block serves twice. The footer stands between two
  // newlines.
  return header + block + header + block + "\n" + rule + "\n";
}

TEST(TimeZoneTest, FooterRulesInEveryForm) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velto-zones-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "Test");
  struct Zone {
    const char* name;
    std::string rule;
  };
  const Zone zones[] = {
      {"Julian", "XST5XDT,J60,J300"},        // 1..365, February 29 never counted
      {"ZeroBased", "XST5XDT,59,299/1:30"},  // 0..365, February 29 counted
      {"Fixed", "<+0330>-3:30"},
      {"Broken", "XST5XDT,M13.1.0,M11.1.0"},  // unreadable: the type's offset stays
  };
  for (const Zone& z : zones) {
    // The temporary stream is closed at the end of this statement, so each file is complete before
    // it is loaded.
    std::ofstream(dir / "Test" / z.name, std::ios::binary) << tzifWithRule(-5 * 3600, z.rule);
  }
  ::setenv("ZONEINFO", dir.c_str(), 1);
  struct Case {
    const char* zone;
    int y, mo, d, h;
    std::int32_t offset;
  };
  // Rule signs count west of UTC, so XST5 is -5 hours and XDT one hour more, with switches at
  // 02:00 unless a time is given. J60 is 1 March in every year; plain 59 is 29 February in 2040
  // but 1 March in 2041. J300 and, in 2041, plain 299 both fall on 27 October. Fixed gives 3.5 *
  // 3600 = 12600, which shows that the footer overrides the type's -5 hours.
  const Case cases[] = {
      {"Test/Julian", 2040, 2, 29, 12, -5 * 3600},    {"Test/Julian", 2040, 3, 1, 1, -5 * 3600},
      {"Test/Julian", 2040, 3, 1, 3, -4 * 3600},      {"Test/Julian", 2041, 3, 1, 3, -4 * 3600},
      {"Test/Julian", 2041, 10, 27, 0, -4 * 3600},    {"Test/Julian", 2041, 10, 27, 3, -5 * 3600},
      {"Test/ZeroBased", 2040, 2, 29, 12, -4 * 3600}, {"Test/ZeroBased", 2041, 2, 28, 12, -5 * 3600},
      {"Test/ZeroBased", 2041, 3, 1, 12, -4 * 3600},  {"Test/ZeroBased", 2041, 10, 27, 0, -4 * 3600},
      {"Test/ZeroBased", 2041, 10, 27, 3, -5 * 3600}, {"Test/Fixed", 2040, 7, 1, 12, 12600},
      {"Test/Broken", 2040, 7, 1, 12, -5 * 3600},
  };
  for (const Case& c : cases) {
    auto zone = TimeZone::load(c.zone);
    ASSERT_TRUE(zone.ok()) << zone.error().message();
    EXPECT_EQ(zone->civil(c.y, c.mo, c.d, c.h, 0, 0, 0).offsetSeconds, c.offset)
        << c.zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":00";
  }
  ::unsetenv("ZONEINFO");
  std::filesystem::remove_all(dir);
}

TEST(TimeZoneTest, Names) {
  EXPECT_TRUE(TimeZone::load("")->isUTC());
  EXPECT_TRUE(TimeZone::load("UTC")->isUTC());
  EXPECT_EQ(TimeZone::load("Local")->name(), "Local");
  // An unknown name, a climb out of the zone directory, an absolute path and a region without a
  // city must all fail with the same message, which repeats the name as given.
  for (const char* bad : {"Nowhere/Land", "../etc/passwd", "/etc/localtime", "Europe"}) {
    auto z = TimeZone::load(bad);
    ASSERT_FALSE(z.ok()) << bad;
    EXPECT_EQ(z.error().message(), std::string("unknown time zone ") + bad);
  }
}

}  // namespace
}  // namespace velto::db
