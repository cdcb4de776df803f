// The ADO client's conversion of VARIANTs and the machine's zone, on crafted
// values: no provider runs here.
#include "db/win32/ado_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "db/cell_text.h"

namespace velto::db::ado {
namespace {

// Builds a one-dimensional byte array whose first index is lowerBound, and passes its ownership to
// the caller. The result is null when the array cannot be created.
SAFEARRAY* bytesArray(std::string_view bytes, LONG lowerBound) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(bytes.size()), lowerBound};
  SAFEARRAY* a = SafeArrayCreate(VT_UI1, 1, &bound);
  void* data = nullptr;
  // Access locks the array and yields its data pointer, so each successful call has to be paired
  // with SafeArrayUnaccessData.
  if (a && SUCCEEDED(SafeArrayAccessData(a, &data))) {
    // With no bytes there may be no valid pointer to copy from or to, and memcpy requires one even
    // for length 0.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(a);
  }
  return a;
}

TEST(AdoValuesTest, VariantsAsCells) {
  struct Case {
    const char* name;
    // A function rather than a finished VARIANT, so that strings and arrays are allocated only
    // when their case runs.
    std::function<void(VARIANT&)> set;
    std::string want;
  };
  // Unsigned 32-bit values fit a signed 64-bit cell and come out as int; the largest unsigned
  // 64-bit one does not and needs uint. Currency divides by 10000, so 123456789 becomes
  // 12345.6789. Where the wanted text holds a NUL, its explicit length counts the prefix too: 5
  // for "text:" plus 3 makes 8.
  const Case cases[] = {
      {"empty", [](VARIANT& v) { v.vt = VT_EMPTY; }, "null"},
      {"null", [](VARIANT& v) { v.vt = VT_NULL; }, "null"},
      {"error", [](VARIANT& v) { v.vt = VT_ERROR; v.scode = DISP_E_PARAMNOTFOUND; }, "null"},
      {"i1", [](VARIANT& v) { v.vt = VT_I1; v.cVal = -5; }, "int:-5"},
      {"ui1", [](VARIANT& v) { v.vt = VT_UI1; v.bVal = 200; }, "int:200"},
      {"i4", [](VARIANT& v) { v.vt = VT_I4; v.lVal = -2147483647 - 1; }, "int:-2147483648"},
      {"ui4", [](VARIANT& v) { v.vt = VT_UI4; v.ulVal = 4000000000u; }, "int:4000000000"},
      {"i8", [](VARIANT& v) { v.vt = VT_I8; v.llVal = std::numeric_limits<LONGLONG>::min(); },
       "int:-9223372036854775808"},
      {"ui8", [](VARIANT& v) { v.vt = VT_UI8; v.ullVal = std::numeric_limits<ULONGLONG>::max(); },
       "uint:18446744073709551615"},
      {"r4", [](VARIANT& v) { v.vt = VT_R4; v.fltVal = 1.5f; }, "float:1.5"},
      {"r8", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = 0.1; }, "float:0.1"},
      {"bool", [](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; }, "bool:true"},
      // Currency is the stored integer in ten-thousandths.
      {"currency", [](VARIANT& v) { v.vt = VT_CY; v.cyVal.int64 = 123456789; }, "float:12345.6789"},
      {"negative currency", [](VARIANT& v) { v.vt = VT_CY; v.cyVal.int64 = -1; }, "float:-0.0001"},
      {"decimal",
       [](VARIANT& v) {
         // A DECIMAL overlays the whole VARIANT, and its reserved first word is vt. Setting the
         // fields one by one keeps the tag, where assigning a whole DECIMAL would overwrite it.
         // 12345 with scale 2 and the negative sign is -123.45.
         v.vt = VT_DECIMAL;
         v.decVal.scale = 2;
         v.decVal.sign = DECIMAL_NEG;
         v.decVal.Lo64 = 12345;
       },
       "float:-123.45"},
      {"text", [](VARIANT& v) { v.vt = VT_BSTR; v.bstrVal = SysAllocString(L"\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"); },
       "text:\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"},
      {"text with NUL", [](VARIANT& v) { v.vt = VT_BSTR; v.bstrVal = SysAllocStringLen(L"a\0b", 3); },
       std::string("text:a\0b", 8)},
      {"bytes", [](VARIANT& v) { v.vt = VT_ARRAY | VT_UI1; v.parray = bytesArray(std::string("\x00\xff\x41", 3), 0); },
       std::string("bytes:\x00\xff\x41", 9)},
      {"bytes from index 1", [](VARIANT& v) { v.vt = VT_ARRAY | VT_UI1; v.parray = bytesArray("xyz", 1); },
       "bytes:xyz"},
      {"no bytes", [](VARIANT& v) { v.vt = VT_ARRAY | VT_UI1; v.parray = bytesArray("", 0); }, "bytes:"},
      // Anything else is taken in its text form.
      {"by reference",
       [](VARIANT& v) {
         // Static because the VARIANT only points to the number, which has to exist after this
         // setter has returned.
         static LONG answer = 42;
         v.vt = VT_I4 | VT_BYREF;
         v.plVal = &answer;
       },
       "text:42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant var;
    c.set(var.v);
    // Starts with old content, so a conversion that appended to the buffer instead of replacing it
    // would show.
    std::string buf = "stale";
    EXPECT_EQ(show(toCell(var.v, buf)), c.want);
  }
}

TEST(AdoValuesTest, TypeNamesAndScanKinds) {
  struct Case {
    long code;
    const char* dbType;
    ScanKind kind;
  };
  // An unknown code such as 999 is no error: it gives an empty type name and no scan kind.
  const Case cases[] = {
      {0, "ADEMPTY", ScanKind::None},       {10, "ADERROR", ScanKind::None},     {3, "ADINTEGER", ScanKind::Other},
      {20, "ADBIGINT", ScanKind::Int64},    {5, "ADDOUBLE", ScanKind::Float64},  {6, "ADCURRENCY", ScanKind::Float64},
      {14, "ADDECIMAL", ScanKind::Float64}, {131, "ADNUMERIC", ScanKind::Float64}, {7, "ADDATE", ScanKind::Other},
      {202, "ADVARWCHAR", ScanKind::Text},  {72, "ADGUID", ScanKind::Text},      {205, "ADLONGVARBINARY", ScanKind::Other},
      {999, "", ScanKind::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeType("col", c.code), (Column{"col", c.dbType, c.kind})) << c.code;
  }
}

// Local times need a zone east of UTC with summer time: Wine takes the
// machine's zone from TZ (./run sets TZ=CET-1CEST,M3.5.0,M10.5.0/3).
class CentralEuropeanZone : public ::testing::Test {
 protected:
  void SetUp() override {
    DYNAMIC_TIME_ZONE_INFORMATION z{};
    GetDynamicTimeZoneInformation(&z);
    // Bias is in minutes to add to local time to reach UTC, so -60 is one hour east, and a
    // daylight bias of -60 adds another hour in summer. The months rule out zones with equal
    // offsets but other switch dates.
    if (z.Bias != -60 || z.DaylightBias != -60 || z.DaylightDate.wMonth != 3 || z.StandardDate.wMonth != 10) {
      GTEST_SKIP() << "needs a Central European zone (Wine: TZ=CET-1CEST,M3.5.0,M10.5.0/3)";
    }
  }
};

// Before 1970 and after 2038 too (the zone itself: tests/unit/core).
TEST_F(CentralEuropeanZone, AdoDatesAreLocalTimes) {
  struct Case {
    DATE date;
    const char* want;
  };
  // A DATE counts days from 1899-12-30, with the time of day as its fraction. -36522.5 is
  // therefore day -36522, 1 January 1800, plus 12 hours; plain arithmetic would land on 31
  // December 1799. Near 2958465 neighbouring doubles lie about 40 microseconds apart, so 23:59:59
  // is not exact and the conversion has to round to get a zero fraction.
  const Case cases[] = {
      {23805.5, "time:1965-03-04 12:00:00.000000000 +3600"},
      {45474.5, "time:2024-07-01 12:00:00.000000000 +7200"},
      // 9999-12-31 23:59:59, a common "no end date".
      {2958465.0 + 86399.0 / 86400.0, "time:9999-12-31 23:59:59.000000000 +3600"},
      // Before 1899-12-30 the day counts down and the time of day still up.
      {-36522.5, "time:1800-01-01 12:00:00.000000000 +3600"},
  };
  for (const Case& c : cases) {
    Variant var;
    var.v.vt = VT_DATE;
    var.v.date = c.date;
    std::string buf;
    EXPECT_EQ(show(toCell(var.v, buf)), c.want) << c.date;
  }
}

}  // namespace
}  // namespace velto::db::ado
