// Time zones for turning the civil times a database sends into instants with
// an offset: UTC, the machine's local zone, or a zone from the tz database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"

namespace velto::db {

class TimeZone {
 public:
  static TimeZone utc();
  static TimeZone local();
  // "" and "UTC" give UTC, "Local" the local zone, anything else a zone of
  // the tz database; "unknown time zone NAME" when there is none.
  static Result<TimeZone> load(std::string_view name);

  const std::string& name() const;
  bool isUTC() const { return kind_ == Kind::Utc; }

  // Offset from UTC in effect at a Unix time.
  std::int32_t offsetAt(std::int64_t unixSeconds) const;

  // The civil time read in this zone, as Go's time.Date does: fields out of
  // range are normalised (month 0 is the December before), and a time that
  // falls into a gap or overlap gets one of the adjacent offsets.
  Time civil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
             std::int64_t second, std::uint32_t nanos) const;

  struct Data;

 private:
  enum class Kind { Utc, Local, Table };
  TimeZone(Kind k, std::shared_ptr<const Data> d) : kind_(k), data_(std::move(d)) {}
  Kind kind_ = Kind::Utc;
  std::shared_ptr<const Data> data_;
};

}  // namespace velto::db
