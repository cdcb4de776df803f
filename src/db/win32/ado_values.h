// The ADO client's conversions of what the provider hands out: the column
// descriptor of an ADO data type and the cell of a field's VARIANT. Plain
// functions, so that crafted values can be tested without a provider.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>

#include "db/db.h"

namespace velto::db::ado {

// A VARIANT cleared when it goes.
class Variant {
 public:
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT v;
};

// UTF-16 text as UTF-8, appended.
void appendNarrow(std::string& out, const wchar_t* s, std::size_t n);
std::string narrow(BSTR s);

// A column of ADO data type `code` (DataTypeEnum): type name "AD" and the
// type's name in capitals, and its scan kind; no type name and no scan kind
// for a code ADO does not define.
Column describeType(std::string name, long code);

// A field's value as a cell. Text and bytes are written into buf, which the
// cell then views. Currency is the stored integer divided by 10000, decimals
// become doubles, dates are civil times in the machine's zone to the second;
// empty, null and anything that has no text form are null.
Cell toCell(VARIANT& v, std::string& buf);

}  // namespace velto::db::ado
