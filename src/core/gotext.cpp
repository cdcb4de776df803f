/*
 * Writes numbers, JSON values, durations and times as the text Go would print for them. The append
 * functions add to the caller's string, and most format functions wrap them. Floats start from
 * their shortest scientific form, which is either used as it is or laid out again as plain
 * decimals. Times are first split into calendar fields for a given offset and then written from
 * those fields. Durations are built from right to left in a fixed buffer, since their last unit is
 * known first.
 */
#include "core/gotext.h"

#include "core/civil.h"
#include "core/local_zone.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace velto::gotext {
namespace {

using civil::civilFromDays;
using civil::daysFromCivil;
using civil::floorDiv;

// Pads but never cuts: 7 at width 2 gives "07", 12345 at width 4 stays "12345". The buffer holds
// the 20 digits of the largest 64-bit value.
void appendPadded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<int>(r.ptr - buf);
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, r.ptr);
}

// Go's appendInt(b, x, width): a minus sign, then at least `width` digits.
void appendInt(std::string& out, std::int64_t v, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negated as unsigned, because -v would overflow for the smallest 64-bit value.
    u = ~u + 1;
  }
  appendPadded(out, u, width);
}

void appendDate(std::string& out, const DateTime& t) {
  // The year alone goes through the signed form, as it may be negative: -5 becomes "-0005".
  appendInt(out, t.year, 4);
  out.push_back('-');
  appendPadded(out, static_cast<std::uint64_t>(t.month), 2);
  out.push_back('-');
  appendPadded(out, static_cast<std::uint64_t>(t.day), 2);
  out.push_back('T');
  appendPadded(out, static_cast<std::uint64_t>(t.hour), 2);
  out.push_back(':');
  appendPadded(out, static_cast<std::uint64_t>(t.minute), 2);
  out.push_back(':');
  appendPadded(out, static_cast<std::uint64_t>(t.second), 2);
}

void appendZone(std::string& out, int offsetSeconds) {
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // Seconds of the offset are dropped: 19800 gives 330 minutes and "+05:30". The sign comes from
  // the minutes, so an offset of -30 s is written "+00:00".
  int zone = offsetSeconds / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  appendPadded(out, static_cast<std::uint64_t>(zone / 60), 2);
  out.push_back(':');
  appendPadded(out, static_cast<std::uint64_t>(zone % 60), 2);
}

// Without a precision, to_chars writes the fewest digits that read back as the same double. The
// view points into the caller's buf and lives no longer than it.
std::string_view shortestScientific(double x, char* buf, std::size_t size) {
  const auto r = std::to_chars(buf, buf + size, x, std::chars_format::scientific);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The exponent of a shortest scientific form such as "-1.5e-07".
int decimalExponent(std::string_view sci) {
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the '+' of "e+06" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  return exp;
}

// fmtFrac of time.Duration.String: ".fff" of v / 10^prec without trailing
// zeros, written before `w` in buf; returns the new start and v / 10^prec.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Stays false through the trailing zeros. With v = 1500 and prec 3 the two zeros are skipped,
  // ".5" is written and v is left at 1; if all the digits are zero, not even the point appears.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

void appendFloat(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  // %v is %g with the shortest digits: exponent form when the decimal
  // exponent is below -4 or at least 6 (Go decides with precision 6).
  const std::string_view sci = shortestScientific(x, buf, sizeof buf);
  // So 100000 stays plain while 1000000 becomes "1e+06", and 0.0001 stays plain while 0.00001
  // becomes "1e-05".
  if (const int exp = decimalExponent(sci); exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  appendFloatPlain(out, x);
}

void appendFloatPlain(std::string& out, double x) {
  // The fixed form of to_chars keeps every digit of the integer part
  // (2^60 as 1152921504606846976); the shortest digits come from the
  // scientific form and are laid out here.
  char buf[64];
  const std::string_view sci = shortestScientific(x, buf, sizeof buf);
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  // Room enough: the shortest form of a double has at most 17 significant digits.
  char digits[24];
  std::size_t n = 0;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  // Digits before the decimal point.
  const long point = decimalExponent(sci) + 1L;
  // The point falls before, after or inside the digits. 0.00025 has digits "25" and point -3,
  // giving "0." and three zeros first; 1200 has "12" and point 4, so two zeros follow; 12.5 has
  // "125" and point 2.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

std::string formatFloat(double x) {
  std::string s;
  appendFloat(s, x);
  return s;
}

void appendValue(std::string& out, const json::Value& root) {
  // Iterative, so a deeply nested body cannot exhaust a worker's stack.
  struct Item {
    json::Value v;
    std::string_view text;
    bool isText;
  };
  std::vector<Item> work;
  work.push_back({root, {}, false});
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  while (!work.empty()) {
    // A copy, because the entry is popped at once and the pushes below may move the whole vector.
    const Item it = work.back();
    work.pop_back();
    if (it.isText) {
      out += it.text;
      continue;
    }
    const json::Value& v = it.v;
    switch (v.kind()) {
      case json::Kind::Null:
        out += "<nil>";
        break;
      case json::Kind::Bool:
        out += v.boolean() ? "true" : "false";
        break;
      case json::Kind::String:
        out += v.str();
        break;
      case json::Kind::Number: {
        double d = 0;
        // Go keeps <nil> where a number does not fit a float64.
        if (json::toDouble(v.number(), d)) {
          appendFloat(out, d);
        } else {
          out += "<nil>";
        }
        break;
      }
      case json::Kind::Array:
        out += '[';
        // The stack is last in, first out, so the parts are pushed in reverse: for [1,2] it
        // receives "]", 2, a space and 1, which come off as "1 2]".
        work.push_back({{}, "]", true});
        for (std::size_t i = v.size(); i-- > 0;) {
          work.push_back({v.at(i), {}, false});
          if (i > 0) work.push_back({{}, " ", true});
        }
        break;
      case json::Kind::Object: {
        keys.clear();
        for (std::size_t i = 0; i < v.size(); ++i) keys.emplace_back(v.keyAt(i), i);
        // Must be stable: equal keys stay in document order, and the step below relies on the last
        // of them being the latest. {"b":1,"a":2,"a":3} ends as map[a:3 b:1].
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // A repeated key keeps the later member's value.
        std::vector<std::pair<std::string_view, std::size_t>> unique;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (i + 1 < keys.size() && keys[i + 1].first == keys[i].first) continue;
          unique.push_back(keys[i]);
        }
        out += "map[";
        work.push_back({{}, "]", true});
        // Reversed as for arrays: value, colon and key are pushed so that they come off as key,
        // colon, value.
        for (std::size_t i = unique.size(); i-- > 0;) {
          work.push_back({v.at(unique[i].second), {}, false});
          work.push_back({{}, ":", true});
          work.push_back({{}, unique[i].first, true});
          if (i > 0) work.push_back({{}, " ", true});
        }
        break;
      }
    }
  }
}

std::string formatValue(const json::Value& v) {
  std::string s;
  appendValue(s, v);
  return s;
}

std::string formatObject(const json::Value& v) {
  // Anything but an object counts as an empty map, so null gives "map[]" here and not the "<nil>"
  // of formatValue.
  if (v.kind() != json::Kind::Object) return "map[]";
  return formatValue(v);
}

// Elements are neither quoted nor escaped: "a b" and "c" give "[a b c]", and an empty list gives
// "[]".
std::string formatStrings(const std::vector<std::string>& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ' ';
    s += list[i];
  }
  s += ']';
  return s;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  auto u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;
  constexpr std::uint64_t second = 1000000000;
  // Below one second a single unit is used, chosen so that the whole part is not zero: 1500000 ns
  // is split at 6 digits into "1.5ms".
  if (u < second) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the UTF-8 pair goes in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, as Go writes it
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Once minutes or hours appear, the smaller units are written even when zero: 90 s gives
    // "1m30s" and 3600 s gives "1h0m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

DateTime civilTime(std::chrono::system_clock::time_point t, int offsetSeconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floored, so instants before 1970 keep a positive fraction: -1 ns is second -1 with nanosecond
  // 999999999. The offset is added before the split, which makes the fields local ones.
  const std::int64_t secs = floorDiv(ns, 1000000000) + offsetSeconds;
  DateTime dt;
  // The remainder, not ns - secs * 10^9: that product overflows before 1678.
  const std::int64_t rem = ns % 1000000000;
  dt.nanosecond = static_cast<int>(rem < 0 ? rem + 1000000000 : rem);
  dt.offsetSeconds = offsetSeconds;
  const std::int64_t days = floorDiv(secs, 86400);
  // Flooring the days keeps this within 0 to 86399, also for negative seconds.
  const auto sod = static_cast<int>(secs - days * 86400);
  civilFromDays(days, dt.year, dt.month, dt.day);
  dt.hour = sod / 3600;
  dt.minute = sod / 60 % 60;
  dt.second = sod % 60;
  return dt;
}

DateTime localTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The offset is looked up for the instant being written, not for the present moment.
  return civilTime(t, localOffsetAt(floorDiv(ns, 1000000000)));
}

void appendRFC3339Nano(std::string& out, const DateTime& t) {
  appendDate(out, t);
  if (t.nanosecond != 0) {
    char frac[10];
    frac[0] = '.';
    int v = t.nanosecond;
    // Filled from the last place so that leading zeros survive: 5000 ns becomes ".000005000", then
    // ".000005" once trimmed. A non-zero fraction guarantees that the trimming stops at a digit.
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    std::size_t n = 10;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  appendZone(out, t.offsetSeconds);
}

std::string formatUTC(std::chrono::system_clock::time_point t) {
  DateTime dt = civilTime(t, 0);
  // Cuts to the whole second without rounding; the zero offset makes the text end in "Z".
  dt.nanosecond = 0;
  std::string s;
  appendRFC3339Nano(s, dt);
  return s;
}

std::string formatLocal(std::chrono::system_clock::time_point t) {
  std::string s;
  appendRFC3339Nano(s, localTime(t));
  return s;
}

}  // namespace velto::gotext
