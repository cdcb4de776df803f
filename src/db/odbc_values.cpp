/*
 * Maps a column's SQL type to a type name, a scan kind and a way of reading its values, and
 * converts raw driver buffers into times, GUID bytes and decimal text. planColumn chooses the
 * Fetch, and the converters below it deal with the forms that need more than a plain copy. The two
 * binary time readers share structFrom, which checks the length before any field is read. No
 * function here keeps state between calls, so they can be called in any order.
 */
#include "db/odbc_values.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velto::db::odbc {
namespace {

// Stops at a space or an opening parenthesis, so "decimal(10,2)" gives "DECIMAL" and "int
// identity" gives "INT". Only ASCII letters are raised, whatever the locale, and empty input gives
// an empty string.
std::string upperFirstWord(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == ' ' || c == '(') break;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

template <typename T>
Result<T> structFrom(std::string_view bytes, const char* typeName) {
  if (bytes.size() != sizeof(T)) {
    return Error::make(fmt::format("unexpected {} value of {} bytes", typeName, bytes.size()));
  }
  T v;
  // The bytes come from a string view that need not be aligned for T, so they are copied instead
  // of being read through a cast pointer.
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

}  // namespace

ColumnPlan planColumn(Dialect dialect, SQLSMALLINT sqlType, std::string_view nativeName, SQLSMALLINT scale,
                      Column& col) {
  ColumnPlan plan;
  plan.scale = scale;
  const std::string native = upperFirstWord(nativeName);
  // Fills col and plan by reference, then returns a copy of plan. A branch that changes plan after
  // calling it must therefore return plan itself.
  auto set = [&](const char* sqlServerName, const char* adoName, ScanKind kind, ScanKind adoKind, Fetch f) {
    if (dialect == Dialect::Access) {
      col.dbType = adoName;
      col.kind = adoKind;
    } else {
      // Only the Generic dialect prefers the driver's own name: SQL_INTEGER with native name
      // "int4" becomes "INT4" there, but "INT" if that name is empty.
      col.dbType = dialect == Dialect::Generic && !native.empty() ? native : sqlServerName;
      col.kind = kind;
    }
    plan.fetch = f;
    return plan;
  };
  using S = ScanKind;
  switch (sqlType) {
    case SQL_INTEGER:
      return set("INT", "ADINTEGER", S::Int64, S::Int64, Fetch::Int);
    case SQL_BIGINT:
      return set("BIGINT", "ADBIGINT", S::Int64, S::Int64, Fetch::Int);
    case SQL_SMALLINT:
      return set("SMALLINT", "ADSMALLINT", S::Int64, S::Int64, Fetch::Int);
    case SQL_TINYINT:
      return set("TINYINT", "ADUNSIGNEDTINYINT", S::Int64, S::Int64, Fetch::Int);
    case SQL_REAL:
      return set("REAL", "ADSINGLE", S::Float64, S::Float64, Fetch::Double);
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return set("FLOAT", "ADDOUBLE", S::Float64, S::Float64, Fetch::Double);
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Money columns arrive under the decimal type codes, so only the native name sets them
      // apart.
      if (native == "MONEY" || native == "SMALLMONEY" || native == "CURRENCY") {
        if (dialect == Dialect::Access) return set("", "ADCURRENCY", S::Float64, S::Float64, Fetch::Double);
        set(native == "SMALLMONEY" ? "SMALLMONEY" : "MONEY", "", S::Bytes, S::Bytes, Fetch::Decimal);
        // Money has four decimals whatever scale was passed in. This must follow the set call,
        // whose returned copy still has the old scale.
        plan.scale = 4;
        return plan;
      }
      return set("DECIMAL", "ADNUMERIC", S::Bytes, S::Float64, dialect == Dialect::Access ? Fetch::Double
                                                                                           : Fetch::Decimal);
    case SQL_BIT:
      return set("BIT", "ADBOOLEAN", S::Other, S::Other, Fetch::Bit);
    case SQL_CHAR:
      return set("CHAR", "ADCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_VARCHAR:
      return set("VARCHAR", "ADVARCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_LONGVARCHAR:
      return set("TEXT", "ADLONGVARCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_WCHAR:
      return set("NCHAR", "ADWCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_WVARCHAR:
      return set("NVARCHAR", "ADVARWCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_WLONGVARCHAR:
      return set("NTEXT", "ADLONGVARWCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_SS_XML_:
      return set("XML", "ADLONGVARWCHAR", S::Text, S::Text, Fetch::Text);
    case SQL_GUID:
      // SQL Server hands out the 16 bytes; ADO formats a GUID as text.
      if (dialect == Dialect::Access) return set("", "ADGUID", S::Text, S::Text, Fetch::Text);
      return set("UNIQUEIDENTIFIER", "", S::Bytes, S::Bytes, Fetch::Guid);
    case SQL_BINARY:
      return set("BINARY", "ADBINARY", S::Bytes, S::Other, Fetch::Bytes);
    case SQL_VARBINARY:
      return set("VARBINARY", "ADVARBINARY", S::Bytes, S::Other, Fetch::Bytes);
    case SQL_LONGVARBINARY:
      return set("IMAGE", "ADLONGVARBINARY", S::Bytes, S::Other, Fetch::Bytes);
    case SQL_TYPE_DATE:
    // The ODBC 2 codes for date, time and timestamp are accepted beside their ODBC 3 counterparts.
    case SQL_DATE:
      return set("DATE", "ADDATE", S::Other, S::Other, Fetch::Date);
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return set("TIME", "ADDBTIME", S::Other, S::Other, Fetch::Time);
    case SQL_SS_TIME2_:
      return set("TIME", "ADDBTIME", S::Other, S::Other, Fetch::Time2);
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      if (native == "DATETIME2" || native == "SMALLDATETIME") {
        // The pointer into native is needed only during this call, because dbType takes a copy of
        // the characters.
        return set(native.c_str(), "ADDATE", S::Other, S::Other, Fetch::Timestamp);
      }
      return set("DATETIME", "ADDATE", S::Other, S::Other, Fetch::Timestamp);
    case SQL_SS_TIMESTAMPOFFSET_:
      return set("DATETIMEOFFSET", "ADDATE", S::Other, S::Other, Fetch::Offset);
    case SQL_SS_VARIANT_:
      return set("SQL_VARIANT", "ADVARIANT", S::None, S::None, Fetch::Text);
    default:
      set("", "", S::Other, S::Other, Fetch::Text);
      // Replaces the empty name that set may have stored, so an unlisted type shows its native
      // name in every dialect.
      col.dbType = native;
      return plan;
  }
}

Result<Time> timeOfDayFromBinary(std::string_view bytes) {
  auto v = structFrom<SsTime2>(bytes, "TIME");
  if (!v) return v.error();
  Time t;
  t.hour = static_cast<std::uint8_t>(v->hour);
  t.minute = static_cast<std::uint8_t>(v->minute);
  t.second = static_cast<std::uint8_t>(v->second);
  // The driver gives the fraction in nanoseconds, so half a second is 500000000 and needs no
  // scaling.
  t.nanos = v->fraction;
  return t;
}

Result<Time> offsetTimeFromBinary(std::string_view bytes) {
  auto v = structFrom<SsTimestampOffset>(bytes, "DATETIMEOFFSET");
  if (!v) return v.error();
  Time t;
  t.year = v->year;
  t.month = static_cast<std::uint8_t>(v->month);
  t.day = static_cast<std::uint8_t>(v->day);
  t.hour = static_cast<std::uint8_t>(v->hour);
  t.minute = static_cast<std::uint8_t>(v->minute);
  t.second = static_cast<std::uint8_t>(v->second);
  t.nanos = v->fraction;
  // Both parts carry the offset's sign (-05:30 is -5 and -30).
  t.offsetSeconds = v->timezoneHour * 3600 + v->timezoneMinute * 60;
  return t;
}

std::string guidStorageBytes(const SQLGUID& g) {
  std::string b(16, '\0');
  // Shifting puts the low byte first on any host: a Data1 of 0x01020304 is stored as 04 03 02 01.
  for (int k = 0; k < 4; ++k) b[static_cast<size_t>(k)] = static_cast<char>(g.Data1 >> (8 * k));
  for (int k = 0; k < 2; ++k) b[static_cast<size_t>(4 + k)] = static_cast<char>(g.Data2 >> (8 * k));
  for (int k = 0; k < 2; ++k) b[static_cast<size_t>(6 + k)] = static_cast<char>(g.Data3 >> (8 * k));
  std::memcpy(b.data() + 8, g.Data4, 8);
  return b;
}

// Adds zeros but does not round or cut digits, so "1.234" with scale 2 comes back unchanged. Empty
// text stays empty.
std::string decimalWithScale(std::string_view text, int scale) {
  std::string s(text);
  if (s.empty()) return s;
  const size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Must come before the point is located, since the insertion moves it: "-.5" becomes "-0.5".
  if (sign < s.size() && s[sign] == '.') s.insert(sign, 1, '0');
  const size_t dot = s.find('.');
  const size_t have = dot == std::string::npos ? 0 : s.size() - dot - 1;
  // Without a scale, a fraction made only of zeros goes together with its point, so "12.00"
  // becomes "12", while "12.5" is kept whole.
  if (scale <= 0) {
    if (dot != std::string::npos &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(), [](char c) { return c == '0'; })) {
      s.resize(dot);
    }
    return s;
  }
  if (dot == std::string::npos) s.push_back('.');
  // "12" with scale 2 has just gained its point and gets two zeros; "12.5" already has one digit
  // and gets one.
  if (have < static_cast<size_t>(scale)) s.append(static_cast<size_t>(scale) - have, '0');
  return s;
}

}  // namespace velto::db::odbc
