/*
 * Splits a delimited list of key=value entries into views of the caller's text and converts single
 * values between their written and plain forms. split finds where each entry ends and uses
 * quotedEnd to step over braced or quoted values; unquote and quote then work on one value at a
 * time. The entries point into the string given to split, so that string must outlive them.
 */
#include "db/keyvalue.h"

#include "core/strings.h"

namespace velto::db::kv {
namespace {

bool opensQuote(char c) { return c == '{' || c == '"' || c == '\''; }
char closerOf(char open) { return open == '{' ? '}' : open; }

// The end of a quoted value starting at i: behind its closer, or the end of s.
std::size_t quotedEnd(std::string_view s, std::size_t i) {
  const char close = closerOf(s[i]);
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // Two closers in a row are one literal character: in {a}}b} the pair at 2 and 3 is passed over
    // and the result is 6.
    if (j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

}  // namespace

std::vector<Entry> split(std::string_view s, char sep) {
  std::vector<Entry> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t eq = s.find('=', i);
    const std::size_t nextSep = s.find(sep, i);
    Entry e;
    // In "a;b=1" the separator comes before the "=", so "a" becomes an entry without a value.
    if (eq == std::string_view::npos || (nextSep != std::string_view::npos && nextSep < eq)) {
      const std::size_t end = nextSep == std::string_view::npos ? s.size() : nextSep;
      e.text = s.substr(i, end - i);
      e.key = e.text;
      out.push_back(e);
      i = end + 1;
      continue;
    }
    e.hasValue = true;
    e.key = s.substr(i, eq - i);
    std::size_t v = eq + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
    std::size_t valueEnd = 0;
    std::size_t end = 0;
    if (v < s.size() && opensQuote(s[v])) {
      valueEnd = quotedEnd(s, v);
      end = s.find(sep, valueEnd);
    } else {
      end = s.find(sep, v);
    }
    if (end == std::string_view::npos) end = s.size();
    // quotedEnd returns at least v + 1, so zero here means a plain value, which runs up to the
    // separator.
    if (valueEnd == 0) valueEnd = end;
    e.value = s.substr(v, valueEnd - v);
    e.text = s.substr(i, end - i);
    out.push_back(e);
    // After a trailing separator i equals the size and the loop ends, so "a=1;" gives one entry.
    i = end + 1;
  }
  return out;
}

std::string unquote(std::string_view value) {
  if (value.empty() || !opensQuote(value.front())) return std::string(trimSpace(value));
  const char close = closerOf(value.front());
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == close) {
      if (i + 1 < value.size() && value[i + 1] == close) {
        out.push_back(close);
        ++i;
        continue;
      }
      break;
    }
    out.push_back(value[i]);
  }
  return out;
}

std::string quote(std::string_view v) {
  // A plain value is read back trimmed, so white space at either end (tabs,
  // line breaks and Unicode's blanks too) needs the braces.
  const bool plain = v.find_first_of(";{}") == std::string_view::npos && trimSpace(v).size() == v.size() &&
                     (v.empty() || (v.front() != '"' && v.front() != '\''));
  if (plain) return std::string(v);
  std::string out = "{";
  for (const char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace velto::db::kv
