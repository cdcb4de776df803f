/*
 * Turns what an ADO provider hands out into the program's own types. Wide text becomes UTF-8, a
 * data type code becomes a column descriptor by a table scan, and a VARIANT becomes a Cell through
 * a switch on its vt tag. Text and byte cells share the caller's buffer, so such a cell must be
 * used before the same buffer takes the next one.
 */
#include "db/win32/ado_values.h"

#include "db/timezone.h"

namespace velto::db::ado {

void appendNarrow(std::string& out, const wchar_t* s, std::size_t n) {
  // WideCharToMultiByte treats a length of 0 as a failure, so empty text ends here.
  if (n == 0) return;
  // The first call only measures, the second writes straight behind what out already holds. With
  // an explicit length no terminator is added: the single unit é gives len 2.
  const int len = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(len));
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data() + at, len, nullptr, nullptr);
}

std::string narrow(BSTR s) {
  std::string out;
  // A null BSTR stands for empty text. SysStringLen reads the stored length, so embedded zero
  // characters survive.
  if (s) appendNarrow(out, s, SysStringLen(s));
  return out;
}

namespace {

// ADO's DataTypeEnum with the names of its constants.
struct TypeInfo {
  long code;
  const char* name;
  ScanKind kind;
};
constexpr TypeInfo adoTypes[] = {
    {0, "ADEMPTY", ScanKind::None},
    {2, "ADSMALLINT", ScanKind::Other},
    {3, "ADINTEGER", ScanKind::Other},
    {4, "ADSINGLE", ScanKind::Other},
    {5, "ADDOUBLE", ScanKind::Float64},
    {6, "ADCURRENCY", ScanKind::Float64},
    {7, "ADDATE", ScanKind::Other},
    {8, "ADBSTR", ScanKind::Text},
    {9, "ADIDISPATCH", ScanKind::Other},
    {10, "ADERROR", ScanKind::None},
    {11, "ADBOOLEAN", ScanKind::Other},
    {12, "ADVARIANT", ScanKind::None},
    {13, "ADIUNKNOWN", ScanKind::Other},
    {14, "ADDECIMAL", ScanKind::Float64},
    {16, "ADTINYINT", ScanKind::Other},
    {17, "ADUNSIGNEDTINYINT", ScanKind::Other},
    {18, "ADUNSIGNEDSMALLINT", ScanKind::Other},
    {19, "ADUNSIGNEDINT", ScanKind::Other},
    {20, "ADBIGINT", ScanKind::Int64},
    {21, "ADUNSIGNEDBIGINT", ScanKind::Other},
    {64, "ADFILETIME", ScanKind::Other},
    {72, "ADGUID", ScanKind::Text},
    {128, "ADBINARY", ScanKind::Other},
    {129, "ADCHAR", ScanKind::Text},
    {130, "ADWCHAR", ScanKind::Text},
    {131, "ADNUMERIC", ScanKind::Float64},
    {132, "ADUSERDEFINED", ScanKind::Other},
    {133, "ADDBDATE", ScanKind::Other},
    {134, "ADDBTIME", ScanKind::Other},
    {135, "ADDBTIMESTAMP", ScanKind::Other},
    {136, "ADCHAPTER", ScanKind::Other},
    {138, "ADPROPVARIANT", ScanKind::Other},
    {139, "ADVARNUMERIC", ScanKind::Other},
    {200, "ADVARCHAR", ScanKind::Text},
    {201, "ADLONGVARCHAR", ScanKind::Text},
    {202, "ADVARWCHAR", ScanKind::Text},
    {203, "ADLONGVARWCHAR", ScanKind::Text},
    {204, "ADVARBINARY", ScanKind::Other},
    {205, "ADLONGVARBINARY", ScanKind::Other},
};

}  // namespace

Column describeType(std::string name, long code) {
  for (const auto& t : adoTypes) {
    // name is moved only on the way out, so the fallback below still has it. Code 202 gives
    // ADVARWCHAR and Text.
    if (t.code == code) return Column{std::move(name), t.name, t.kind};
  }
  return Column{std::move(name), "", ScanKind::None};
}

Cell toCell(VARIANT& v, std::string& buf) {
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:  // a missing value
      return Cell::null();
    case VT_I1:
      return Cell::integer(v.cVal);
    case VT_I2:
      return Cell::integer(v.iVal);
    case VT_I4:
    case VT_INT:
      return Cell::integer(v.lVal);
    case VT_I8:
      return Cell::integer(v.llVal);
    case VT_UI1:
      return Cell::integer(v.bVal);
    case VT_UI2:
      return Cell::integer(v.uiVal);
    case VT_UI4:
    case VT_UINT:
      return Cell::integer(v.ulVal);
    case VT_UI8:
      return Cell::unsignedInteger(v.ullVal);
    case VT_R4:
      return Cell::floating(static_cast<double>(v.fltVal));
    case VT_R8:
      return Cell::floating(v.dblVal);
    case VT_CY:
      // A stored 125000 is 12.5.
      return Cell::floating(static_cast<double>(v.cyVal.int64) / 10000.0);
    case VT_DECIMAL: {
      double d = 0;
      VarR8FromDec(&v.decVal, &d);
      return Cell::floating(d);
    }
    case VT_BOOL:
      // VARIANT_TRUE is -1, not 1; comparing with VARIANT_FALSE takes any non-zero value as true.
      return Cell::boolean(v.boolVal != VARIANT_FALSE);
    case VT_BSTR:
      buf = narrow(v.bstrVal);
      return Cell::text(buf);
    case VT_DATE: {
      SYSTEMTIME st{};
      // A VT_DATE counts days from 30 December 1899 with the time as the fraction: 1.5 is noon on
      // 31 December.
      VariantTimeToSystemTime(v.date, &st);
      // The machine's zone, to the second.
      return Cell::time(TimeZone::local().civil(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0));
    }
    case VT_ARRAY | VT_UI1: {
      void* data = nullptr;
      // Cleared first, so that a null array or a failed access gives empty bytes and not the
      // previous value.
      buf.clear();
      if (v.parray && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
        // Both bounds are inclusive: 0 and 3 mean 4 bytes, while the starting pair 0 and -1 reads
        // as empty.
        long lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        if (hi >= lo) buf.assign(static_cast<const char*>(data), static_cast<size_t>(hi - lo + 1));
        SafeArrayUnaccessData(v.parray);
      }
      return Cell::bytes(buf);
    }
    default:
      // Converts in place: v then owns the new string, and clearing v frees it.
      if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_BSTR))) {
        buf = narrow(v.bstrVal);
        return Cell::text(buf);
      }
      return Cell::null();
  }
}

}  // namespace velto::db::ado
