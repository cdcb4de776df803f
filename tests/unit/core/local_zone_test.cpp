#include "core/local_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/civil.h"
#include "core/gotext.h"
#include "core/log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "core/zone_guard.h"
#endif

namespace velto {
namespace {

// Central European time with summer time, the same rules every year. On
// Windows the machine's zone: Wine takes it from TZ (./run sets TZ to this).
class CentralEuropeanZone : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    DYNAMIC_TIME_ZONE_INFORMATION z{};
    GetDynamicTimeZoneInformation(&z);
    if (z.Bias != -60 || z.DaylightBias != -60 || z.DaylightDate.wMonth != 3 || z.StandardDate.wMonth != 10) {
      GTEST_SKIP() << "needs a Central European zone (Wine: TZ=CET-1CEST,M3.5.0,M10.5.0/3)";
    }
#else
    zone_ = std::make_unique<testing::ZoneGuard>("CET-1CEST,M3.5.0,M10.5.0/3");
#endif
  }

  static std::int64_t unixAt(std::int64_t y, int m, int d, int h) {
    return civil::daysFromCivil(y, m, d) * 86400 + h * 3600;
  }

 private:
#ifndef _WIN32
  std::unique_ptr<testing::ZoneGuard> zone_;
#endif
};

// Before 1970 and after 2038 (a 32-bit time_t's range) as well as inside it.
TEST_F(CentralEuropeanZone, OffsetOfAnyYear) {
  struct Case {
    std::int64_t unixSeconds;
    std::int32_t offset;
  };
  const Case cases[] = {
      {unixAt(2024, 1, 15, 12), 3600}, {unixAt(2024, 7, 1, 12), 7200},   {unixAt(2038, 7, 1, 12), 7200},
      {unixAt(2040, 1, 15, 12), 3600}, {unixAt(2040, 7, 1, 12), 7200},   {unixAt(2106, 7, 1, 12), 7200},
      {unixAt(9999, 12, 31, 12), 3600}, {unixAt(1965, 3, 4, 12), 3600},
      // The last hour of winter time and the first of summer time in 2024.
      {unixAt(2024, 3, 31, 0) + 3599, 3600}, {unixAt(2024, 3, 31, 1), 7200},
#ifdef _WIN32
      // glibc applies a TZ rule from 1970 on only; Windows converts from
      // 1601 on, and earlier years repeat its 400-year calendar.
      {unixAt(1965, 7, 4, 12), 7200}, {unixAt(1601, 7, 1, 12), 7200}, {unixAt(1, 7, 1, 0), 7200},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localOffsetAt(c.unixSeconds), c.offset) << c.unixSeconds;
    EXPECT_EQ(localZoneAt(c.unixSeconds).offsetSeconds, c.offset) << c.unixSeconds;
  }
}

TEST_F(CentralEuropeanZone, SummerAndWinterHaveTheirOwnNames) {
  for (const std::int64_t year : {2024, 2040, 2106}) {
    const std::string winter = localZoneAt(unixAt(year, 1, 15, 12)).abbreviation;
    const std::string summer = localZoneAt(unixAt(year, 7, 1, 12)).abbreviation;
    EXPECT_FALSE(winter.empty()) << year;
    EXPECT_FALSE(summer.empty()) << year;
    EXPECT_NE(winter, summer) << year;
#ifndef _WIN32
    EXPECT_EQ(winter, "CET");
    EXPECT_EQ(summer, "CEST");
#endif
  }
}

// What goes through the local zone: log stamps and local RFC 3339 stamps
// (a clock's time point reaches 1677 to 2262).
TEST_F(CentralEuropeanZone, StampsOutsideThe32BitRange) {
  struct Case {
    std::int64_t unixSeconds;
    const char* logPrefix;
    const char* rfc3339;
  };
  const Case cases[] = {
      {unixAt(2040, 7, 1, 12), "2040/07/01 14:00:00 ", "2040-07-01T14:00:00+02:00"},
      {unixAt(2106, 2, 8, 0), "2106/02/08 01:00:00 ", "2106-02-08T01:00:00+01:00"},
      {unixAt(1965, 3, 4, 12) + 59, "1965/03/04 13:00:59 ", "1965-03-04T13:00:59+01:00"},
  };
  for (const Case& c : cases) {
    const std::chrono::system_clock::time_point t{std::chrono::seconds(c.unixSeconds)};
    EXPECT_EQ(log::prefixFor(t), c.logPrefix);
    EXPECT_EQ(gotext::formatLocal(t), c.rfc3339);
  }
}

}  // namespace
}  // namespace velto
