// Text forms the cloud and the agent's files expect in Go's notation: "%v" of
// decoded JSON values, lists and floats, time.Duration.String(), and the
// RFC 3339 time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velto::gotext {

// "%v" of the value Go's decoder makes of `v` (interface{}): map[k:v ...] with
// keys ascending and later duplicates winning, text unquoted, numbers as
// float64, true/false, <nil>, lists as [a b].
std::string formatValue(const json::Value& v);
void appendValue(std::string& out, const json::Value& v);

// "%v" of a map[string]interface{} decoded from `v`: map[...] for an object,
// map[] for anything else (an error body that is not a JSON object).
std::string formatObject(const json::Value& v);

// "%v" of a float64: shortest digits; plain when the decimal exponent is
// within [-4, 5], else 1.5e-05 / 1e+06; +Inf, -Inf, NaN.
std::string formatFloat(double x);
void appendFloat(std::string& out, double x);

// strconv.FormatFloat(x, 'f', -1, 64): the shortest digits that read back to
// x, in plain notation (2^60 as 1152921504606847000, 1e-7 as 0.0000001).
void appendFloatPlain(std::string& out, double x);

// "%v" of a list of texts: [a b].
std::string formatStrings(const std::vector<std::string>& list);

// time.Duration.String(): 5m0s, 1h0m0s, 1.5s, 500ms, 2µs, 0s, -1s.
std::string formatDuration(std::chrono::nanoseconds d);

// A civil date and time with its zone offset east of UTC.
struct DateTime {
  std::int64_t year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;     // 0..999999999
  int offsetSeconds = 0;  // east of UTC
};

// The civil time of an instant at a fixed offset.
DateTime civilTime(std::chrono::system_clock::time_point t, int offsetSeconds = 0);
// The civil time of an instant in the process's local zone (TZ honoured).
DateTime localTime(std::chrono::system_clock::time_point t);

// RFC 3339 with a fraction of up to nine digits when it is not zero (trailing
// zeros dropped), then Z for a zero offset or ±hh:mm (Go's RFC3339Nano).
void appendRFC3339Nano(std::string& out, const DateTime& t);

// UTC, whole seconds, Z: "2025-12-18T23:31:36Z" (the fraction is cut off).
std::string formatUTC(std::chrono::system_clock::time_point t);

// Local time in RFC3339Nano form with the zone offset (Z when it is zero).
std::string formatLocal(std::chrono::system_clock::time_point t);

}  // namespace velto::gotext
