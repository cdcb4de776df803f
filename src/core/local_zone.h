// The machine's local zone at any moment, from year 1 to 9999 and beyond.
// Only 64-bit seconds pass through here: on Windows the Win32 zone calls
// (the CRT's localtime_s knows no time before 1970 and, where time_t is
// 32 bits, none after 2038), on POSIX localtime_r with a 64-bit time_t.
#pragma once

#include <cstdint>
#include <string>

namespace velto {

// The local zone's offset east of UTC and its abbreviation at a moment.
struct LocalZone {
  std::int32_t offsetSeconds = 0;
  std::string abbreviation;
};

// Offset only: what log stamps and local times need.
std::int32_t localOffsetAt(std::int64_t unixSeconds);
// With the name Go would print for the zone then.
LocalZone localZoneAt(std::int64_t unixSeconds);

}  // namespace velto
