/*
 * Converts moments between Unix seconds with nanoseconds, wall-clock fields and Go's text forms.
 * The text forms go through civil(), which shifts the seconds by the kept offset and splits them
 * into date and time; parse() runs the other way and subtracts the offset. local(), add() and
 * parse() keep the nanoseconds in 0..999999999 even before 1970, so whole seconds round down, not
 * toward zero. The zone kind matters just for the zone name that goString() prints.
 */
#include "core/instant.h"

#include <limits>

#include "core/civil.h"
#include "core/json_writer.h"
#include "core/local_zone.h"

namespace velto {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

using civil::floorDiv;

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1..12, since it indexes the table. parse() can pass a rejected month because
// its num() has already replaced it with 1.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// The minus sign does not count toward the width: -5 at width 4 gives "-0005".
void appendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  const std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

}  // namespace

Error Instant::fromJSON(const json::Value& v, Instant& out) {
  if (v.isNull()) return {};
  // Go looks at the raw bytes between the quotes, escapes and all.
  const std::string_view raw = v.raw();
  if (v.kind() != json::Kind::String || raw.size() < 2) {
    return Error::make("Time.UnmarshalJSON: input is not a JSON string");
  }
  auto t = parse(raw.substr(1, raw.size() - 2));
  if (!t) return t.error();
  out = *t;
  return {};
}

Error Instant::toJSON(json::Writer& w) const { return w.time(civil()); }

Instant Instant::now() { return local(std::chrono::system_clock::now()); }

Instant Instant::local(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps the remainder non-negative: -1 ns becomes second -1 with 999999999 ns.
  const std::int64_t sec = floorDiv(ns, kNanosPerSecond);
  return Instant(sec, static_cast<std::int32_t>(ns - sec * kNanosPerSecond), localOffsetAt(sec),
                 Zone::Local);
}

Instant Instant::atOffset(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  return Instant(unixSeconds, nanos, offsetSeconds, offsetSeconds == 0 ? Zone::Utc : Zone::Fixed);
}

Instant Instant::add(std::chrono::nanoseconds d) const {
  Instant r = *this;
  // The remainder of a negative duration is negative, so total may fall below zero or pass a full
  // second; floorDiv turns that into a carry. With 200000000 ns and d = -500 ms, total is
  // -300000000, the carry is -1 and 700000000 ns remain. The offset stays as it was, even where
  // the local zone would have changed it.
  const std::int64_t total = static_cast<std::int64_t>(nsec_) + d.count() % kNanosPerSecond;
  r.sec_ = sec_ + d.count() / kNanosPerSecond + floorDiv(total, kNanosPerSecond);
  r.nsec_ = static_cast<std::int32_t>(total - floorDiv(total, kNanosPerSecond) * kNanosPerSecond);
  return r;
}

std::chrono::nanoseconds Instant::sub(const Instant& o) const {
  // As Go's Sub: the largest duration where the difference does not fit.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  // The limit stops a second short of what 64 bits of nanoseconds hold, because the nanosecond
  // difference added at the end can be nearly a second either way.
  const std::int64_t secs = sec_ - o.sec_;
  if (secs > kLimit) return std::chrono::nanoseconds::max();
  if (secs < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nsec_ - o.nsec_);
}

gotext::DateTime Instant::civil() const {
  // Adding the offset first lets the date arithmetic work as if in UTC. Second -1 at offset 0 is
  // day -1 with 86399 seconds into it, that is 23:59:59.
  const std::int64_t secs = sec_ + offset_;
  const std::int64_t days = floorDiv(secs, 86400);
  const auto sod = static_cast<int>(secs - days * 86400);
  gotext::DateTime dt;
  civil::civilFromDays(days, dt.year, dt.month, dt.day);
  dt.hour = sod / 3600;
  dt.minute = sod / 60 % 60;
  dt.second = sod % 60;
  dt.nanosecond = nsec_;
  dt.offsetSeconds = offset_;
  return dt;
}

std::string Instant::rfc3339() const {
  std::string s;
  gotext::appendRFC3339Nano(s, civil());
  return s;
}

std::string Instant::goString() const {
  const gotext::DateTime t = civil();
  std::string s;
  appendPadded(s, t.year, 4);
  s.push_back('-');
  appendPadded(s, t.month, 2);
  s.push_back('-');
  appendPadded(s, t.day, 2);
  s.push_back(' ');
  appendPadded(s, t.hour, 2);
  s.push_back(':');
  appendPadded(s, t.minute, 2);
  s.push_back(':');
  appendPadded(s, t.second, 2);
  if (t.nanosecond != 0) {
    std::string frac = std::to_string(t.nanosecond);
    // Leading zeros go back in before trailing ones come off: 5000000 ns is "005000000" and then
    // "005". The value is not zero, so the trimming stops at a digit.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    s.push_back('.');
    s += frac;
  }
  std::string numeric;
  // The offset is cut to whole minutes and the sign taken before the split: -19800 gives -330 and
  // prints "-0530".
  int zone = offset_ / 60;
  numeric.push_back(zone < 0 ? '-' : '+');
  if (zone < 0) zone = -zone;
  appendPadded(numeric, zone / 60, 2);
  appendPadded(numeric, zone % 60, 2);
  s.push_back(' ');
  s += numeric;
  s.push_back(' ');
  switch (zone_) {
    case Zone::Utc:
      s += "UTC";
      break;
    case Zone::Local: {
      const std::string name = localZoneAt(sec_).abbreviation;
      s += name.empty() ? numeric : name;
      break;
    }
    case Zone::Fixed:
      // A zone known only by its offset prints the offset again.
      s += numeric;
      break;
  }
  return s;
}

Result<Instant> Instant::parse(std::string_view s) {
  // Go's fast RFC 3339 parser; its error names the layout.
  const auto fail = [&]() -> Error {
    return errorf(R"(parsing time "{}" as "2006-01-02T15:04:05Z07:00": cannot parse "{}" as RFC 3339)", s, s);
  };
  bool ok = true;
  // A bad field clears ok and yields the minimum, so the remaining fields can still be read with
  // usable values and one test of ok covers them all.
  const auto num = [&](std::string_view d, int min, int max) {
    int x = 0;
    for (const char c : d) {
      if (c < '0' || c > '9') {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };
  // Nineteen bytes is the length of "2006-01-02T15:04:05"; every fixed position read below depends
  // on this check.
  if (s.size() < 19) return fail();
  const int year = num(s.substr(0, 4), 0, 9999);
  const int month = num(s.substr(5, 2), 1, 12);
  const int day = num(s.substr(8, 2), 1, daysIn(month, year));
  const int hour = num(s.substr(11, 2), 0, 23);
  const int minute = num(s.substr(14, 2), 0, 59);
  const int second = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return fail();
  std::string_view rest = s.substr(19);
  std::int32_t nanos = 0;
  // A dot without a digit after it is left in rest, where the zone checks refuse it.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // Digits past the ninth are dropped.
    std::int32_t scale = 100000000;
    // The scale falls tenfold per digit, so ".25" gives 200000000 + 50000000 ns.
    for (std::size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nanos += (rest[i] - '0') * scale;
    rest = rest.substr(n);
  }
  const std::int64_t civilSeconds = civil::daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (rest.size() == 1 && rest[0] == 'Z') return Instant::atOffset(civilSeconds, nanos, 0);
  if (rest.size() != 6) return fail();
  const int hh = num(rest.substr(1, 2), 0, 23);
  const int mm = num(rest.substr(4, 2), 0, 59);
  if (!ok || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return fail();
  std::int32_t offset = (hh * 60 + mm) * 60;
  if (rest[0] == '-') offset = -offset;
  // The fields are wall-clock time east of UTC, so the offset comes off: 14:05 at +01:00 is 13:05
  // UTC. The zone lookup below needs this true moment.
  const std::int64_t unix = civilSeconds - offset;
  // Go reads the time as local when the local zone has that offset then;
  // otherwise its zone is known only by the offset (also for +00:00).
  const Zone zone = localOffsetAt(unix) == offset ? Zone::Local : Zone::Fixed;
  return Instant(unix, nanos, offset, zone);
}

}  // namespace velto
