// Go's value texts: durations read back by the duration parser, floats read
// back by strtod, RFC 3339 times read back field by field and against the C
// library's calendar, and "%v" of a JSON document against the same text made
// from nlohmann's reading of it. The first byte picks the check.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/gotext.h"
#include "core/json.h"
#include "db/mysql_dsn.h"
#include "strict_json.h"
#include "support.h"

using velto::fuzz::check;
namespace gotext = velto::gotext;
namespace json = velto::json;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

namespace {

void checkDuration(FuzzedDataProvider& in) {
  const nanoseconds d(in.ConsumeIntegral<std::int64_t>());
  const std::string text = gotext::formatDuration(d);
  auto back = velto::db::mysql::parseGoDuration(text);
  check(back.ok(), "duration text does not parse", text + (back ? "" : ": " + back.error().message()));
  check(*back == d, "duration does not read back", text);
}

// strtod as the second reader; Go's %v spellings of the specials.
void checkFloat(FuzzedDataProvider& in) {
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  double x = 0;
  std::memcpy(&x, &bits, sizeof x);
  const std::string v = gotext::formatFloat(x);
  if (std::isnan(x)) {
    check(v == "NaN", "NaN text", v);
    return;
  }
  if (std::isinf(x)) {
    check(v == (x > 0 ? "+Inf" : "-Inf"), "Inf text", v);
    return;
  }
  check(velto::fuzz::sameDouble(std::strtod(v.c_str(), nullptr), x), "%v does not read back", v);
  // %g with the shortest digits: exponent form below 1e-4 and from 1e6 on,
  // its exponent with at least two digits.
  const double a = std::fabs(x);
  const std::size_t e = v.find('e');
  check((e != std::string::npos) == (a != 0 && (a < 1e-4 || a >= 1e6)), "%v notation", v);
  if (e != std::string::npos) {
    check(v.size() - e >= 4 && (v[e + 1] == '+' || v[e + 1] == '-'), "%v exponent form", v);
  }

  std::string plain;
  gotext::appendFloatPlain(plain, x);
  check(plain.find_first_not_of("-0123456789.") == std::string::npos, "plain form has more than digits", plain);
  check(velto::fuzz::sameDouble(std::strtod(plain.c_str(), nullptr), x), "plain form does not read back", plain);
  check(plain.back() != '.' && (plain.find('.') == std::string::npos || plain.back() != '0'), "plain form trailing",
        plain);
}

// An RFC 3339 time to seconds since the epoch, by the C library's timegm.
struct Parsed {
  std::int64_t epochSeconds = 0;
  int nanos = 0;
  int offsetMinutes = 0;
};

Parsed readRFC3339(std::string_view s) {
  const velto::fuzz::Rfc3339 r = velto::fuzz::readRFC3339(s);
  std::tm tm{};
  tm.tm_year = r.year - 1900;
  tm.tm_mon = r.month - 1;
  tm.tm_mday = r.day;
  tm.tm_hour = r.hour;
  tm.tm_min = r.minute;
  tm.tm_sec = r.second;
  return {static_cast<std::int64_t>(timegm(&tm)) - r.offsetMinutes * 60, r.nanos, r.offsetMinutes};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void checkTimes(FuzzedDataProvider& in) {
  const std::int64_t ns = in.ConsumeIntegral<std::int64_t>();
  const system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns))};
  const std::int64_t secs = floorDiv(ns, 1000000000);
  const int nanos = static_cast<int>((ns % 1000000000 + 1000000000) % 1000000000);

  // UTC: whole seconds and Z.
  const std::string utc = gotext::formatUTC(t);
  check(utc.size() == 20 && utc.back() == 'Z', "UTC form", utc);
  check(readRFC3339(utc).epochSeconds == secs, "UTC time does not read back", utc);

  // Local time in the zone set up below: the same instant, the C library's offset.
  const std::string local = gotext::formatLocal(t);
  const Parsed p = readRFC3339(local);
  check(p.epochSeconds == secs && p.nanos == nanos, "local time does not read back", local);
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  check(localtime_r(&tt, &tm) != nullptr, "localtime_r");
  check(p.offsetMinutes * 60 == tm.tm_gmtoff, "local offset", local);

  // Any offset east of UTC in whole minutes within a day.
  const int offset = in.ConsumeIntegralInRange(-1439, 1439) * 60;
  std::string fixed;
  gotext::appendRFC3339Nano(fixed, gotext::civilTime(t, offset));
  const Parsed q = readRFC3339(fixed);
  check(q.epochSeconds == secs && q.nanos == nanos && q.offsetMinutes * 60 == offset, "civil time does not read back",
        fixed);
}

// Any fields at all: no fault, and a year that is not four digits still
// written whole.
void checkFields(FuzzedDataProvider& in) {
  gotext::DateTime t;
  t.year = in.ConsumeIntegral<std::int64_t>();
  t.month = in.ConsumeIntegral<int>();
  t.day = in.ConsumeIntegral<int>();
  t.hour = in.ConsumeIntegral<int>();
  t.minute = in.ConsumeIntegral<int>();
  t.second = in.ConsumeIntegral<int>();
  t.nanosecond = in.ConsumeIntegralInRange(0, 999999999);
  t.offsetSeconds = in.ConsumeIntegral<int>();
  std::string s;
  gotext::appendRFC3339Nano(s, t);
  const std::string year = std::to_string(t.year);
  const bool neg = t.year < 0;
  const std::string digits = neg ? year.substr(1) : year;
  const std::string padded = (neg ? "-" : "") + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
  check(s.rfind(padded + "-", 0) == 0, "year written", s);
}

// "%v" of the value Go decodes into interface{}, made independently from
// nlohmann's tree: maps with sorted keys, numbers as float64, <nil>. One
// difference is stated: nlohmann reads "-0" as the integer 0, Go as the
// float64 -0, so for an integer zero the literal (in our tree, walked
// alongside) says which.
void appendModel(std::string& out, const velto::fuzz::Strict& v, const json::Value& ours) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (v.is_number_integer() && d == 0 && ours.number().substr(0, 1) == "-") d = -0.0;
      out += gotext::formatFloat(d);
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        appendModel(out, v[i], ours.at(i));
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendModel(out, e, ours.find(k));
      }
      out += ']';
      return;
    }
    default:
      velto::fuzz::fail("unexpected nlohmann value");
  }
}

void checkValueText(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Whole);
  if (!doc) return;
  const std::string ours = gotext::formatValue(doc->root());
  check(gotext::formatObject(doc->root()) == (doc->root().kind() == json::Kind::Object ? ours : "map[]"),
        "formatObject", ours);
  // The model recurses; nesting this deep says nothing more.
  if (velto::fuzz::bracketDepth(text) > 200) return;
  velto::fuzz::Strict theirs;
  // A number beyond float64 fails nlohmann's reading; Go keeps <nil> there.
  if (!velto::fuzz::strictParse(velto::fuzz::goJsonAsStrict(text), true, theirs)) return;
  std::string model;
  appendModel(model, theirs, doc->root());
  check(ours == model, "%v of the document differs", ours + " != " + model);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with summer time, so that local times have offsets that change.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: checkDuration(in); break;
    case 1: checkFloat(in); break;
    case 2: checkTimes(in); break;
    case 3: checkFields(in); break;
    default:
      checkValueText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      break;
  }
  return 0;
}
