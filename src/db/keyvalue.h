// The key=value lists that connection strings are made of ("server=h;
// password={a;b}"), read and written in one place: the SQL Server rewrite for
// a job's database, the translation for the ODBC drivers and the masking of
// passwords all split them the same way.
//
// An entry is a key, "=" and a value, up to the separator. A value may be
// braced ({...}, "}}" standing for "}") or quoted ("..." or '...', the quote
// doubled inside) and then holds the separator and "=" as ordinary text; an
// unterminated one runs to the end. Text between a closing brace or quote and
// the separator belongs to the entry but not to its value. An entry without
// "=" has no value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::db::kv {

struct Entry {
  std::string_view text;   // the whole entry as written, without its separator
  std::string_view key;    // before the first "=", as written
  std::string_view value;  // from the first character behind "=" and its blanks to the value's end, quotes included
  bool hasValue = false;
};

// The entries of s in order, separators outside quoted values splitting them.
std::vector<Entry> split(std::string_view s, char sep = ';');

// What a value stands for: the text inside braces or quotes with doubled
// closers reduced, or a plain value with white space trimmed.
std::string unquote(std::string_view value);

// A value that reads back as v: braced when it holds ";", "{" or "}", begins
// with a quote or begins or ends with white space.
std::string quote(std::string_view v);

}  // namespace velto::db::kv
