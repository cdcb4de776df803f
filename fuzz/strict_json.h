// nlohmann as the second JSON reader: a strict one, so the texts it reads are
// first rewritten by goJsonAsStrict (support.h).
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support.h"

namespace velto::fuzz {

using Strict = nlohmann::json;

inline bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// nlohmann skips a byte order mark at the very start; Go refuses it. A blank
// in front makes nlohmann read it as a character too.
inline bool strictParse(const std::string& text, bool whole, Strict& out) {
  const std::string shifted = " " + text;
  nlohmann::detail::json_sax_dom_parser<Strict> sax(out, false);
  return Strict::sax_parse(shifted.begin(), shifted.end(), &sax, Strict::input_format_t::json, whole) &&
         !out.is_discarded();
}

// nlohmann's tree against ours. Its objects keep one member per key, the
// later one, as Go's maps do.
inline void compare(const json::Value& ours, const Strict& theirs, std::string_view input) {
  std::vector<std::pair<json::Value, const Strict*>> work{{ours, &theirs}};
  while (!work.empty()) {
    auto [v, t] = work.back();
    work.pop_back();
    switch (v.kind()) {
      case json::Kind::Null:
        check(t->is_null(), "null differs", input);
        break;
      case json::Kind::Bool:
        check(t->is_boolean() && t->get<bool>() == v.boolean(), "bool differs", input);
        break;
      case json::Kind::String:
        check(t->is_string() && t->get_ref<const std::string&>() == v.str(), "string decodes differently", input);
        break;
      case json::Kind::Number: {
        const std::string_view lit = v.number();
        if (t->is_number_unsigned()) {
          std::uint64_t u = 0;
          check(json::toUint64(lit, u) && u == t->get<std::uint64_t>(), "unsigned differs", lit);
        } else if (t->is_number_integer()) {
          std::int64_t n = 0;
          check(json::toInt64(lit, n) && n == t->get<std::int64_t>(), "integer differs", lit);
        } else {
          check(t->is_number_float(), "number kind differs", lit);
          double d = 0;
          check(json::toDouble(lit, d) && sameDouble(d, t->get<double>()), "float differs", lit);
        }
        break;
      }
      case json::Kind::Array:
        check(t->is_array() && t->size() == v.size(), "array differs", input);
        for (std::size_t i = 0; i < v.size(); ++i) work.emplace_back(v.at(i), &(*t)[i]);
        break;
      case json::Kind::Object: {
        check(t->is_object(), "object differs", input);
        std::set<std::string_view> keys;
        for (std::size_t i = 0; i < v.size(); ++i) keys.insert(v.keyAt(i));
        check(keys.size() == t->size(), "object member count differs", input);
        for (const std::string_view k : keys) {
          const auto it = t->find(std::string(k));
          check(it != t->end(), "member missing in nlohmann", k);
          work.emplace_back(v.find(k), &*it);
        }
        break;
      }
    }
  }
}

}  // namespace velto::fuzz
