// What the ODBC client makes of a column and its values, apart from the
// driver calls: the descriptor and read plan for a column's SQL type, and the
// conversion of the buffers the drivers fill into cells.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sqltypes.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"
#include "db/odbc_client.h"

namespace velto::db::odbc {

// SQL Server's own SQL types (msodbcsql.h; FreeTDS reports the same).
inline constexpr SQLSMALLINT SQL_SS_VARIANT_ = -150;
inline constexpr SQLSMALLINT SQL_SS_XML_ = -152;
inline constexpr SQLSMALLINT SQL_SS_TIME2_ = -154;
inline constexpr SQLSMALLINT SQL_SS_TIMESTAMPOFFSET_ = -155;

// How a column's values are read. Time2 and Offset are SQL Server's TIME and
// DATETIMEOFFSET, read through SQL_C_BINARY: both FreeTDS and Microsoft's
// driver fill SQL_SS_TIME2_STRUCT and SQL_SS_TIMESTAMPOFFSET_STRUCT that way,
// while FreeTDS takes the driver's own C types only for parameters.
enum class Fetch : std::uint8_t { Int, Double, Bit, Text, Decimal, Bytes, Guid, Date, Time, Time2, Timestamp, Offset };

struct ColumnPlan {
  Fetch fetch = Fetch::Text;
  SQLSMALLINT scale = 0;
};

// The descriptor (type name, scan kind) and read plan of a column of the
// given SQL type and native type name for a source's dialect; col.name is
// left as it is.
ColumnPlan planColumn(Dialect dialect, SQLSMALLINT sqlType, std::string_view nativeName, SQLSMALLINT scale,
                      Column& col);

// SQL_SS_TIME2_STRUCT and SQL_SS_TIMESTAMPOFFSET_STRUCT, in the drivers'
// layout (12 and 20 bytes, the fraction at offset 8 and 12).
struct SsTime2 {
  SQLUSMALLINT hour, minute, second;
  SQLUINTEGER fraction;
};
struct SsTimestampOffset {
  SQLSMALLINT year;
  SQLUSMALLINT month, day, hour, minute, second;
  SQLUINTEGER fraction;
  SQLSMALLINT timezoneHour, timezoneMinute;
};
static_assert(sizeof(SsTime2) == 12 && sizeof(SsTimestampOffset) == 20);

// A TIME value as the driver wrote it (the bytes of an SsTime2): a time of
// day on the first day of year 1, with its fraction. Fails for any other
// length.
Result<Time> timeOfDayFromBinary(std::string_view bytes);

// A DATETIMEOFFSET value as the driver wrote it (the bytes of an
// SsTimestampOffset): the civil time at its offset, and the offset. Fails for
// any other length.
Result<Time> offsetTimeFromBinary(std::string_view bytes);

// The 16 bytes of a GUID in SQL Server's storage order: the first three
// fields little-endian, the last eight bytes as they are.
std::string guidStorageBytes(const SQLGUID& g);

// Decimal text as SQL Server shows it: exactly `scale` digits behind the
// point ("12.5" with scale 2 is "12.50", ".5" is "0.5").
std::string decimalWithScale(std::string_view text, int scale);

}  // namespace velto::db::odbc
