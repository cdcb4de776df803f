// The JSON reader in both modes: a full walk of every tree it builds, and a
// second reader (nlohmann) on what is accepted and how values decode. Where Go's
// rules differ from a strict reader the difference is stated below, not hidden.
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "strict_json.h"
#include "support.h"

using velto::fuzz::check;
using velto::fuzz::fail;
namespace json = velto::json;
using velto::fuzz::Strict;

namespace {

// Go's texts for syntax errors; nothing else may come out of the scanner.
bool isGoSyntaxError(const std::string& m) {
  return m == "unexpected end of JSON input" || m == "EOF" || m == "unexpected EOF" ||
         (m.rfind("invalid character '", 0) == 0 && m.size() > 22);
}

// Every accessor on every node, and what must hold between them.
void walk(const json::Value& root) {
  std::vector<json::Value> work{root};
  const std::string_view all = root.raw();
  while (!work.empty()) {
    const json::Value v = work.back();
    work.pop_back();
    check(v.valid(), "node invalid");
    const std::string_view raw = v.raw();
    check(!raw.empty(), "empty raw span");
    check(raw.data() >= all.data() && raw.data() + raw.size() <= all.data() + all.size(), "raw outside the root");
    switch (v.kind()) {
      case json::Kind::Null:
        check(raw == "null", "null raw", raw);
        break;
      case json::Kind::Bool:
        check(raw == (v.boolean() ? "true" : "false"), "bool raw", raw);
        break;
      case json::Kind::Number:
        check(v.number() == raw, "number literal is not its raw span", raw);
        check(raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9'), "number start", raw);
        break;
      case json::Kind::String:
        check(raw.size() >= 2 && raw.front() == '"' && raw.back() == '"', "string raw", raw);
        check(velto::fuzz::toValidUtf8(v.str()) == v.str(), "decoded string is not valid UTF-8", v.str());
        break;
      case json::Kind::Array:
      case json::Kind::Object: {
        const bool object = v.kind() == json::Kind::Object;
        check(raw.front() == (object ? '{' : '[') && raw.back() == (object ? '}' : ']'), "container raw", raw);
        const char* prevEnd = raw.data() + 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
          const json::Value c = v.at(i);
          const std::string_view cr = c.raw();
          check(cr.data() >= prevEnd && cr.data() + cr.size() < raw.data() + raw.size(), "child out of order", raw);
          prevEnd = cr.data() + cr.size();
          if (object) {
            const std::string_view key = v.keyAt(i);
            // find() answers with the last member of that key.
            std::size_t last = i;
            for (std::size_t j = i + 1; j < v.size(); ++j) {
              if (v.keyAt(j) == key) last = j;
            }
            check(v.find(key).raw().data() == v.at(last).raw().data(), "find is not the last member", key);
          } else {
            check(v.keyAt(i).empty(), "array element with a key");
          }
          work.push_back(c);
        }
        check(!v.at(v.size()).valid(), "element past the end");
        break;
      }
    }
    if (v.kind() != json::Kind::Array && v.kind() != json::Kind::Object) {
      check(v.size() == 0 && !v.at(0).valid() && !v.find("").valid(), "scalar with members");
      // A leaf's raw span is a document of its own with the same value.
      auto again = json::parse(raw);
      check(again.ok() && again->root().kind() == v.kind() && again->root().str() == v.str(), "leaf does not reparse",
            raw);
    }
  }
}

// Go parses a number of any size and fails only when a value is made of it;
// nlohmann refuses a float beyond the double range at once.
bool hasNumberBeyondDouble(const json::Value& root) {
  std::vector<json::Value> work{root};
  while (!work.empty()) {
    const json::Value v = work.back();
    work.pop_back();
    double d = 0;
    if (v.kind() == json::Kind::Number && !json::toDouble(v.number(), d)) return true;
    for (std::size_t i = 0; i < v.size(); ++i) work.push_back(v.at(i));
  }
  return false;
}

// One value and nothing but white space after it.
void checkWhole(std::string_view in, const std::string& strictText) {
  auto ours = json::parse(in, json::Mode::Whole);
  Strict theirs;
  const bool theyAccept = velto::fuzz::strictParse(strictText, true, theirs);
  if (!ours) {
    const std::string& m = ours.error().message();
    check(isGoSyntaxError(m), "unexpected error text", m);
    if (m.find("exceeded max depth") != std::string::npos) {
      // Go's limit; nlohmann has none.
      check(velto::fuzz::bracketDepth(in) > 10000, "max depth reported too early", m);
      return;
    }
    check(!theyAccept, "nlohmann accepts what we refuse", m);
    return;
  }
  walk(ours->root());
  if (hasNumberBeyondDouble(ours->root())) {
    check(!theyAccept, "nlohmann accepts a number beyond double");
    return;
  }
  check(theyAccept, "we accept what nlohmann refuses", in);
  velto::fuzz::compare(ours->root(), theirs, in);
}

// The first value; what follows it is not looked at.
void checkFirstValue(std::string_view in, const std::string& strictText, bool wholeOk) {
  auto ours = json::parse(in, json::Mode::FirstValue);
  Strict theirs;
  const bool theyAccept = velto::fuzz::strictParse(strictText, false, theirs);
  if (!ours) {
    const std::string& m = ours.error().message();
    check(isGoSyntaxError(m), "unexpected error text", m);
    check(!wholeOk, "first value refused where the whole input is one value", m);
    if (m == "EOF") {
      check(in.find_first_not_of(" \t\r\n") == std::string_view::npos, "EOF for an input with content", in);
    }
    if (m.find("exceeded max depth") != std::string::npos) return;
    check(!theyAccept, "nlohmann accepts a first value we refuse", m);
    return;
  }
  const json::Value root = ours->root();
  walk(root);
  // The value read is a whole document by itself, and so is the input up to
  // its end.
  const std::string_view raw = root.raw();
  auto alone = json::parse(raw, json::Mode::Whole);
  check(alone.ok() && alone->root().raw() == raw, "first value is not a document by itself", raw);
  const std::size_t begin = in.find_first_not_of(" \t\r\n");
  check(begin != std::string_view::npos && in.substr(begin, raw.size()) == raw, "first value not at the start", raw);
  check(json::parse(in.substr(0, begin + raw.size()), json::Mode::Whole).ok(), "prefix not a document", raw);
  if (hasNumberBeyondDouble(root)) {
    check(!theyAccept, "nlohmann accepts a number beyond double");
    return;
  }
  check(theyAccept, "we accept a first value nlohmann refuses", in);
  velto::fuzz::compare(root, theirs, in);
}

// Record binding over the same tree: no fault, and type errors in Go's words.
void checkRecord(const json::Value& root) {
  std::string s, raw;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  bool b = false;
  double d = 0;
  std::string inner;
  json::Record nested("lib.Inner");
  nested.field("name", inner);
  json::Record r("lib.Outer");
  r.field("s", s, "lib.Kind")
      .field("i32", i32)
      .field("i64", i64)
      .field("b", b)
      .field("d", d)
      .rawField("raw", raw)
      .field("nested", nested)
      .custom("list", [](const json::Value& v, const json::FieldContext& ctx) {
        return json::decodeArray(v, "[]string", ctx, [](const json::Value& e, const json::FieldContext& c) {
          if (e.kind() != json::Kind::String && e.kind() != json::Kind::Null) {
            return json::typeError(json::kindName(e.kind()), "string", c);
          }
          return velto::Error();
        });
      });
  if (velto::Error e = r.decode(root)) {
    check(e.message().rfind("json: cannot unmarshal ", 0) == 0, "record error text", e.message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string strictText = velto::fuzz::goJsonAsStrict(in);
  checkWhole(in, strictText);
  const bool wholeOk = json::parse(in, json::Mode::Whole).ok();
  checkFirstValue(in, strictText, wholeOk);
  if (auto doc = json::parse(in, json::Mode::FirstValue)) checkRecord(doc->root());
  return 0;
}
