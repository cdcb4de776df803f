#include "core/local_zone.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "core/civil.h"

namespace velto {
namespace {

// The machine's zone through the Win32 time-zone calls, which know the rules
// for every year.
class Win32LocalZone {
 public:
  struct At {
    std::int32_t offset = 0;
    bool known = false;
    bool daylight = false;
    TIME_ZONE_INFORMATION rules{};
  };

  At at(std::int64_t unixSeconds) {
    // Windows converts the years 1601 to 30827. The Gregorian calendar and
    // its weekdays repeat every 400 years, and so do a zone's rules before
    // its first and after its last dynamic year: move by whole cycles.
    constexpr std::int64_t cycle = 146097LL * 86400;
    static const std::int64_t first = civil::daysFromCivil(1602, 1, 1) * 86400;
    static const std::int64_t last = civil::daysFromCivil(30000, 1, 1) * 86400;
    std::int64_t t = unixSeconds;
    if (t < first) t += (first - t + cycle - 1) / cycle * cycle;
    if (t >= last) t -= ((t - last) / cycle + 1) * cycle;

    At r;
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return r;
    const SYSTEMTIME utc = systemTime(t);
    WORD localYear = 0;
    if (!offsetWithRulesOf(zone, utc.wYear, utc, t, r, localYear)) return r;
    // Around New Year the local time may fall into the other year's rules.
    if (localYear != utc.wYear) {
      At other;
      if (offsetWithRulesOf(zone, localYear, utc, t, other, localYear)) r = other;
    }
    r.known = true;
    const std::int32_t standard = -(r.rules.Bias + r.rules.StandardBias) * 60;
    r.daylight = r.rules.DaylightDate.wMonth != 0 && r.offset != standard;
    return r;
  }

 private:
  static SYSTEMTIME systemTime(std::int64_t t) {
    const std::int64_t days = civil::floorDiv(t, 86400);
    const std::int64_t secs = t - days * 86400;
    std::int64_t y = 0;
    int m = 0, d = 0;
    civil::civilFromDays(days, y, m, d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(secs / 3600);
    st.wMinute = static_cast<WORD>(secs / 60 % 60);
    st.wSecond = static_cast<WORD>(secs % 60);
    return st;
  }

  static std::int64_t unixTime(const SYSTEMTIME& st) {
    return civil::daysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 +
           st.wSecond;
  }

  bool offsetWithRulesOf(const DYNAMIC_TIME_ZONE_INFORMATION& zone, WORD year, const SYSTEMTIME& utc,
                         std::int64_t t, At& r, WORD& localYear) {
    r.rules = rulesFor(zone, year);
    SYSTEMTIME local{};
    if (!SystemTimeToTzSpecificLocalTime(&r.rules, &utc, &local)) return false;
    r.offset = static_cast<std::int32_t>(unixTime(local) - t);
    localYear = local.wYear;
    return true;
  }

  // The zone's rules for a year. GetTimeZoneInformationForYear reads the
  // registry, so the rules are kept per year until the zone changes.
  TIME_ZONE_INFORMATION rulesFor(const DYNAMIC_TIME_ZONE_INFORMATION& zone, WORD year) {
    const std::lock_guard<std::mutex> lock(mu_);
    const bool sameZone = std::wstring(zone.TimeZoneKeyName) == key_ &&
                          zone.DynamicDaylightTimeDisabled == dynamicDisabled_ && zone.Bias == bias_;
    if (!sameZone || years_.size() > 1000) {
      years_.clear();
      key_ = zone.TimeZoneKeyName;
      dynamicDisabled_ = zone.DynamicDaylightTimeDisabled;
      bias_ = zone.Bias;
    }
    if (const auto it = years_.find(year); it != years_.end()) return it->second;
    TIME_ZONE_INFORMATION rules{};
    DYNAMIC_TIME_ZONE_INFORMATION query = zone;
    if (zone.DynamicDaylightTimeDisabled || !GetTimeZoneInformationForYear(year, &query, &rules)) {
      // Fixed rules: the zone's own, the same every year.
      rules = TIME_ZONE_INFORMATION{};
      rules.Bias = zone.Bias;
      std::copy(std::begin(zone.StandardName), std::end(zone.StandardName), std::begin(rules.StandardName));
      rules.StandardDate = zone.StandardDate;
      rules.StandardBias = zone.StandardBias;
      std::copy(std::begin(zone.DaylightName), std::end(zone.DaylightName), std::begin(rules.DaylightName));
      rules.DaylightDate = zone.DaylightDate;
      rules.DaylightBias = zone.DaylightBias;
    }
    years_.emplace(year, rules);
    return rules;
  }

  std::mutex mu_;
  std::wstring key_;
  BOOLEAN dynamicDisabled_ = FALSE;
  LONG bias_ = 0;
  std::map<WORD, TIME_ZONE_INFORMATION> years_;
};

Win32LocalZone& win32LocalZone() {
  static Win32LocalZone zone;
  return zone;
}

// Go names the local zone on Windows by the capitals of the zone's name
// where its table has no abbreviation.
std::string capitals(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p; ++p) {
    if (*p >= L'A' && *p <= L'Z') out.push_back(static_cast<char>(*p));
  }
  return out;
}

}  // namespace

std::int32_t localOffsetAt(std::int64_t unixSeconds) { return win32LocalZone().at(unixSeconds).offset; }

LocalZone localZoneAt(std::int64_t unixSeconds) {
  const auto at = win32LocalZone().at(unixSeconds);
  LocalZone z;
  z.offsetSeconds = at.offset;
  if (at.known) z.abbreviation = capitals(at.daylight ? at.rules.DaylightName : at.rules.StandardName);
  if (z.abbreviation.empty()) z.abbreviation = z.offsetSeconds == 0 ? "UTC" : "";
  return z;
}

}  // namespace velto
