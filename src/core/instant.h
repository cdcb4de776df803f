// A moment as the agent's own JSON files keep it: Go's time.Time with the
// zone offset it was taken or read with. The range reaches Go's zero time
// (year 1), which the files write for "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace velto {

class Instant {
 public:
  // Go's zero time, 0001-01-01T00:00:00Z.
  Instant() = default;

  // The current moment in the local zone.
  static Instant now();
  // A moment in the local zone.
  static Instant local(std::chrono::system_clock::time_point t);
  // A moment at a fixed offset; Z when the offset is zero.
  static Instant atOffset(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds);

  bool isZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  std::int64_t unixSeconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  std::int32_t offsetSeconds() const { return offset_; }

  bool before(const Instant& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool after(const Instant& o) const { return o.before(*this); }
  bool sameMoment(const Instant& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // The same zone, moved by d.
  Instant add(std::chrono::nanoseconds d) const;
  // this minus o.
  std::chrono::nanoseconds sub(const Instant& o) const;

  // Wall-clock fields at the kept offset.
  gotext::DateTime civil() const;
  // RFC 3339 with the fraction when it is not zero (Go's RFC3339Nano).
  std::string rfc3339() const;
  // Go's Time.String(): "2025-01-31 14:05:09.1234567 +0100 CET".
  std::string goString() const;

  // Parses Go's RFC 3339 form ("2006-01-02T15:04:05.999999999Z07:00").
  static Result<Instant> parse(std::string_view s);

  // Go's Time.UnmarshalJSON on the raw bytes of a JSON value: null leaves
  // `out` alone; a string must hold an RFC 3339 time. A time whose offset is
  // the local zone's at that moment reads as local, as Go reads it.
  static Error fromJSON(const json::Value& v, Instant& out);
  // Go's time.Time MarshalJSON.
  Error toJSON(json::Writer& w) const;

 private:
  enum class Zone : std::uint8_t { Utc, Local, Fixed };
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  Instant(std::int64_t sec, std::int32_t nsec, std::int32_t offset, Zone zone)
      : sec_(sec), nsec_(nsec), offset_(offset), zone_(zone) {}

  std::int64_t sec_ = kZeroUnixSeconds;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
  Zone zone_ = Zone::Utc;
};

}  // namespace velto
