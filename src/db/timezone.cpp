#include "db/timezone.h"

#include "core/civil.h"
#include "core/local_zone.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/env.h"
#include "platform/files.h"

namespace velto::db {

namespace {

// A POSIX TZ rule's day: Jn (1..365, February 29 never counted), n
// (0..365) or Mm.w.d (day d of week w of month m, week 5 the last).
struct RuleDay {
  enum class Kind : std::uint8_t { Julian, DayOfYear, MonthWeekDay } kind = Kind::MonthWeekDay;
  int day = 0, week = 0, month = 0;
  std::int32_t time = 2 * 3600;  // local seconds after midnight, may be negative or past 24 h
};

// The footer of a TZif file of version 2 or later: the zone's offsets for
// every time after the last listed transition.
struct PosixRule {
  std::int32_t stdOffset = 0;  // seconds east of UTC
  std::int32_t dstOffset = 0;
  bool hasDst = false;
  RuleDay start, end;
};

}  // namespace

struct TimeZone::Data {
  std::string name;
  std::vector<std::int64_t> transitions;  // Unix times, ascending
  std::vector<std::uint8_t> transitionType;
  std::vector<std::int32_t> offsets;  // per type
  std::vector<bool> isDst;
  std::optional<PosixRule> rule;  // for times from the last transition on
};

namespace {

std::shared_ptr<const TimeZone::Data> named(std::string name) {
  auto d = std::make_shared<TimeZone::Data>();
  d->name = std::move(name);
  return d;
}

std::int64_t readBE(const std::string& b, size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

using civil::floorDiv;

// Reads the POSIX TZ string grammar (as in the TZ environment variable).
class PosixParser {
 public:
  explicit PosixParser(std::string_view s) : s_(s) {}

  std::optional<PosixRule> parse() {
    PosixRule r;
    std::int32_t west = 0;
    if (!name() || !offset(west, 167)) return std::nullopt;
    r.stdOffset = -west;
    if (s_.empty()) return r;
    if (!name()) return std::nullopt;
    r.hasDst = true;
    r.dstOffset = r.stdOffset + 3600;
    if (!s_.empty() && s_[0] != ',') {
      if (!offset(west, 167)) return std::nullopt;
      r.dstOffset = -west;
    }
    // No rule given: the United States' rule, as the C library assumes.
    if (s_.empty()) s_ = ",M3.2.0,M11.1.0";
    if (!eat(',') || !ruleDay(r.start) || !eat(',') || !ruleDay(r.end) || !s_.empty()) return std::nullopt;
    return r;
  }

 private:
  bool eat(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  bool name() {
    if (eat('<')) {
      const std::size_t close = s_.find('>');
      if (close == std::string_view::npos || close < 3) return false;
      s_.remove_prefix(close + 1);
      return true;
    }
    std::size_t n = 0;
    while (n < s_.size() && ((s_[n] >= 'A' && s_[n] <= 'Z') || (s_[n] >= 'a' && s_[n] <= 'z'))) ++n;
    if (n < 3) return false;
    s_.remove_prefix(n);
    return true;
  }

  bool number(int& v, int max) {
    std::size_t n = 0;
    v = 0;
    while (n < s_.size() && n < 3 && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n == 0 || v > max) return false;
    s_.remove_prefix(n);
    return true;
  }

  // [+-]hh[:mm[:ss]] as seconds; hours up to maxHours.
  bool offset(std::int32_t& out, int maxHours) {
    bool neg = false;
    if (eat('-')) neg = true;
    else eat('+');
    int h = 0, m = 0, sec = 0;
    if (!number(h, maxHours)) return false;
    if (eat(':')) {
      if (!number(m, 59)) return false;
      if (eat(':') && !number(sec, 59)) return false;
    }
    out = (h * 3600 + m * 60 + sec) * (neg ? -1 : 1);
    return true;
  }

  bool ruleDay(RuleDay& d) {
    if (eat('J')) {
      d.kind = RuleDay::Kind::Julian;
      if (!number(d.day, 365) || d.day < 1) return false;
    } else if (eat('M')) {
      d.kind = RuleDay::Kind::MonthWeekDay;
      if (!number(d.month, 12) || d.month < 1 || !eat('.') || !number(d.week, 5) || d.week < 1 || !eat('.') ||
          !number(d.day, 6)) {
        return false;
      }
    } else {
      d.kind = RuleDay::Kind::DayOfYear;
      if (!number(d.day, 365)) return false;
    }
    d.time = 2 * 3600;
    if (eat('/') && !offset(d.time, 167)) return false;
    return true;
  }

  std::string_view s_;
};

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Seconds from the start of the year (UTC) to the rule's moment that year,
// for a rule stated in local time at offset `off`.
std::int64_t ruleMoment(std::int64_t year, const RuleDay& r, std::int32_t off) {
  static constexpr int daysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  std::int64_t yday = 0;
  switch (r.kind) {
    case RuleDay::Kind::Julian:
      yday = r.day - 1 + (isLeap(year) && r.day >= 60 ? 1 : 0);
      break;
    case RuleDay::Kind::DayOfYear:
      yday = r.day;
      break;
    case RuleDay::Kind::MonthWeekDay: {
      const int leap = isLeap(year) && r.month > 2 ? 1 : 0;
      const std::int64_t first = civil::daysFromCivil(year, r.month, 1);
      const auto weekdayOfFirst = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
      int d = r.day - weekdayOfFirst;
      if (d < 0) d += 7;
      const int monthDays = daysBefore[r.month] - daysBefore[r.month - 1] + (r.month == 2 && isLeap(year) ? 1 : 0);
      for (int w = 1; w < r.week && d + 7 < monthDays; ++w) d += 7;
      yday = daysBefore[r.month - 1] + leap + d;
      break;
    }
  }
  return yday * 86400 + r.time - off;
}

std::int32_t ruleOffsetAt(const PosixRule& r, std::int64_t unixSeconds) {
  if (!r.hasDst) return r.stdOffset;
  std::int64_t year = 0;
  int m = 0, d = 0;
  civil::civilFromDays(floorDiv(unixSeconds, 86400), year, m, d);
  const std::int64_t inYear = unixSeconds - civil::daysFromCivil(year, 1, 1) * 86400;
  const std::int64_t start = ruleMoment(year, r.start, r.stdOffset);
  const std::int64_t end = ruleMoment(year, r.end, r.dstOffset);
  // In the southern hemisphere summer time spans the turn of the year.
  if (start < end) return inYear >= start && inYear < end ? r.dstOffset : r.stdOffset;
  return inYear >= end && inYear < start ? r.stdOffset : r.dstOffset;
}

// Reads a TZif file (RFC 8536), preferring its 64-bit block and, from
// version 2 on, the footer's rule for the times after the last transition.
bool parseTzif(const std::string& b, TimeZone::Data& d) {
  auto header = [&](size_t at, std::int64_t c[6]) {
    if (b.size() < at + 44 || b.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i) c[i] = readBE(b, at + 20 + static_cast<size_t>(i) * 4, 4);
    for (int i = 0; i < 6; ++i) {
      if (c[i] < 0) return false;
    }
    return true;
  };
  std::int64_t c[6];  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  if (!header(0, c)) return false;
  size_t at = 44;
  int timeSize = 4;
  auto blockSize = [&](int ts) {
    return static_cast<size_t>(c[3] * ts + c[3] + c[4] * 6 + c[5] + c[2] * (ts + 4) + c[1] + c[0]);
  };
  if (b[4] >= '2') {
    at += blockSize(4);
    if (!header(at, c)) return false;
    at += 44;
    timeSize = 8;
  }
  if (b.size() < at + blockSize(timeSize) || c[4] == 0) return false;
  const auto timecnt = static_cast<size_t>(c[3]);
  const auto typecnt = static_cast<size_t>(c[4]);
  const size_t blockStart = at;
  d.transitions.resize(timecnt);
  d.transitionType.resize(timecnt);
  for (size_t i = 0; i < timecnt; ++i) d.transitions[i] = readBE(b, at + i * static_cast<size_t>(timeSize), timeSize);
  at += timecnt * static_cast<size_t>(timeSize);
  for (size_t i = 0; i < timecnt; ++i) {
    d.transitionType[i] = static_cast<std::uint8_t>(b[at + i]);
    if (d.transitionType[i] >= typecnt) return false;
  }
  at += timecnt;
  for (size_t i = 0; i < typecnt; ++i) {
    d.offsets.push_back(static_cast<std::int32_t>(readBE(b, at + i * 6, 4)));
    d.isDst.push_back(b[at + i * 6 + 4] != 0);
  }
  if (timeSize == 8) {
    // The footer: "\n" TZ string "\n" after the 64-bit block. A footer that
    // cannot be read leaves the last listed offset in force.
    const std::size_t footer = blockStart + blockSize(8);
    if (footer < b.size() && b[footer] == '\n') {
      const std::size_t close = b.find('\n', footer + 1);
      if (close != std::string::npos && close > footer + 1) {
        d.rule = PosixParser(std::string_view(b).substr(footer + 1, close - footer - 1)).parse();
      }
    }
  }
  return true;
}


}  // namespace

TimeZone TimeZone::utc() {
  static const auto data = named("UTC");
  return TimeZone(Kind::Utc, data);
}

TimeZone TimeZone::local() {
  static const auto data = named("Local");
  return TimeZone(Kind::Local, data);
}

Result<TimeZone> TimeZone::load(std::string_view name) {
  if (name.empty() || name == "UTC") return utc();
  if (name == "Local") return local();
  const Error unknown = Error::make("unknown time zone " + std::string(name));
  if (name.front() == '/' || name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return unknown;
  }
  std::vector<std::string> dirs;
  if (auto env = platform::getEnv("ZONEINFO"); env && !env->empty()) dirs.push_back(std::move(*env));
  dirs.emplace_back("/usr/share/zoneinfo");
  for (const auto& dirPath : dirs) {
    // UTF-8 names, opened with the wide calls on Windows.
    auto f = platform::File::openRead(dirPath + "/" + std::string(name));
    if (!f) continue;
    std::string bytes;
    char buf[4096];
    bool failed = false;
    for (;;) {
      auto n = f->read(buf, sizeof buf);
      if (!n) failed = true;
      if (!n || *n == 0) break;
      bytes.append(buf, *n);
    }
    if (failed) continue;
    auto d = std::make_shared<Data>();
    d->name = std::string(name);
    if (parseTzif(bytes, *d)) return TimeZone(Kind::Table, std::move(d));
  }
  return unknown;
}

const std::string& TimeZone::name() const { return data_->name; }

std::int32_t TimeZone::offsetAt(std::int64_t unixSeconds) const {
  switch (kind_) {
    case Kind::Utc:
      return 0;
    case Kind::Local:
      return localOffsetAt(unixSeconds);
    case Kind::Table:
      break;
  }
  const Data& d = *data_;
  if (d.rule && (d.transitions.empty() || unixSeconds >= d.transitions.back())) {
    return ruleOffsetAt(*d.rule, unixSeconds);
  }
  const auto it = std::upper_bound(d.transitions.begin(), d.transitions.end(), unixSeconds);
  if (it == d.transitions.begin()) {
    // Before the first transition: the first standard-time type.
    for (size_t i = 0; i < d.offsets.size(); ++i) {
      if (!d.isDst[i]) return d.offsets[i];
    }
    return d.offsets[0];
  }
  return d.offsets[d.transitionType[static_cast<size_t>(it - d.transitions.begin() - 1)]];
}


Time TimeZone::civil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                     std::int64_t second, std::uint32_t nanos) const {
  // Normalise the month first, then count everything else in seconds.
  const std::int64_t m0 = month - 1;
  year += floorDiv(m0, 12);
  const auto m = static_cast<int>(m0 - floorDiv(m0, 12) * 12 + 1);
  const std::int64_t days = civil::daysFromCivil(year, m, 1) + day - 1;
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;

  std::int32_t offset = offsetAt(local);
  if (offset != 0) {
    const std::int32_t other = offsetAt(local - offset);
    if (other != offset) offset = other;
  }
  // Back to civil fields in the zone (they can differ from the input after
  // normalisation or inside a gap).
  const std::int64_t shown = local - offset + offsetAt(local - offset);
  const std::int64_t dayNo = floorDiv(shown, 86400);
  const std::int64_t secs = shown - dayNo * 86400;
  std::int64_t y = 0;
  int mm = 0, dd = 0;
  civil::civilFromDays(dayNo, y, mm, dd);
  Time t;
  t.year = static_cast<std::int32_t>(y);
  t.month = static_cast<std::uint8_t>(mm);
  t.day = static_cast<std::uint8_t>(dd);
  t.hour = static_cast<std::uint8_t>(secs / 3600);
  t.minute = static_cast<std::uint8_t>(secs / 60 % 60);
  t.second = static_cast<std::uint8_t>(secs % 60);
  t.nanos = nanos;
  t.offsetSeconds = offsetAt(local - offset);
  return t;
}

}  // namespace velto::db
