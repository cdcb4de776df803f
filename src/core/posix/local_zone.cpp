/*
 * Gets the zone offset by asking localtime_r for the local calendar fields, reading them back as
 * if they were UTC, and subtracting the real moment. If the conversion fails, both lookups fall
 * back to offset 0.
 */
#include "core/local_zone.h"

#include <ctime>

#include "core/civil.h"

namespace velto {
namespace {

static_assert(sizeof(std::time_t) == 8, "local times need a 64-bit time_t");

bool localFields(std::int64_t unixSeconds, std::tm& tm) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  return localtime_r(&t, &tm) != nullptr;
}

std::int32_t offsetOf(const std::tm& tm, std::int64_t unixSeconds) {
  // At moment 0 a zone showing 01:00:00 on 1 January 1970 gives 3600 - 0, one hour east. tm_year
  // counts from 1900 and tm_mon from 0.
  const std::int64_t shown = civil::daysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return static_cast<std::int32_t>(shown - unixSeconds);
}

}  // namespace

std::int32_t localOffsetAt(std::int64_t unixSeconds) {
  std::tm tm{};
  return localFields(unixSeconds, tm) ? offsetOf(tm, unixSeconds) : 0;
}

LocalZone localZoneAt(std::int64_t unixSeconds) {
  std::tm tm{};
  if (!localFields(unixSeconds, tm)) return {0, "UTC"};
  return {offsetOf(tm, unixSeconds), tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace velto
