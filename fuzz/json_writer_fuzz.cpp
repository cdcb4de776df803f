// The JSON writer: a document built from the input is written, read back by
// our reader and by nlohmann, and must come back as the value that was
// written (text as valid UTF-8, numbers exact, bytes and times as written).
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/gotext.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "strict_json.h"
#include "support.h"

using velto::fuzz::check;
namespace json = velto::json;
namespace gotext = velto::gotext;

namespace {

// What was written, to compare with what is read.
struct Node {
  // The kind decides which of the fields below carry the value; the others keep their defaults.
  // writeValue fills a node while it writes, and compareRead later walks the nodes beside the
  // parsed tree.
  enum Kind { Null, Bool, Int, Uint, Float, Str, Bytes, Time, Object, Array } kind = Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;  // Str, Bytes
  gotext::DateTime t;
  // Only an Object fills this: keys[i] names children[i], in the order written, and a repeated key
  // keeps an entry for each time it was written.
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Node>> children;
};

// Containers can open at depths 0 to 23. At depth 24 only the choices 0 to 7 remain, all of them
// scalars, so the recursion in writeValue and compareRead is bounded.
constexpr int maxDepth = 24;

// Builds times on both sides of what the writer accepts. About half the years lie close to the
// limits 0 and 9999, the others are any 64-bit number, and offsets reach 30 hours where 24 is
// already too much. Days stop at 28 so that every month and year gives a real date; a refusal can
// then come only from the year or the zone.
gotext::DateTime makeTime(FuzzedDataProvider& in) {
  gotext::DateTime t;
  t.year = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-20, 10020) : in.ConsumeIntegral<std::int64_t>();
  t.month = in.ConsumeIntegralInRange(1, 12);
  t.day = in.ConsumeIntegralInRange(1, 28);
  t.hour = in.ConsumeIntegralInRange(0, 23);
  t.minute = in.ConsumeIntegralInRange(0, 59);
  t.second = in.ConsumeIntegralInRange(0, 59);
  t.nanosecond = in.ConsumeIntegralInRange(0, 999999999);
  t.offsetSeconds = in.ConsumeIntegralInRange(-30 * 3600, 30 * 3600);
  return t;
}

// Writes one value chosen by the input; false when the writer refused it
// (then with nothing appended and Go's error text).
bool writeValue(FuzzedDataProvider& in, json::Writer& w, const std::string& out, Node& n, int depth) {
  // 0 to 7 are scalars, 8 and 9 build an object or array piece by piece, 10 and 11 hand a whole
  // map or list to the writer in one call. Once the input is used up the provider returns the
  // lower bound, so the remaining values become null and the containers close.
  const int choice = in.ConsumeIntegralInRange(0, depth < maxDepth ? 11 : 7);
  // out is the string the writer appends to, so its size here shows later whether a refused value
  // left anything behind. In an object the key is already written by now and counts as before.
  const std::size_t before = out.size();
  switch (choice) {
    case 0:
      n.kind = Node::Null;
      w.null();
      return true;
    case 1:
      n.kind = Node::Bool;
      n.b = in.ConsumeBool();
      w.boolean(n.b);
      return true;
    case 2:
      n.kind = Node::Int;
      n.i = in.ConsumeIntegral<std::int64_t>();
      w.int64(n.i);
      return true;
    case 3:
      n.kind = Node::Uint;
      n.u = in.ConsumeIntegral<std::uint64_t>();
      w.uint64(n.u);
      return true;
    case 4: {
      n.kind = Node::Float;
      // Any bit pattern: subnormals, the infinities and NaNs included.
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      // Copies the bits as they are; a cast would convert the integer's numeric value and never
      // give a NaN.
      std::memcpy(&n.d, &bits, sizeof n.d);
      if (velto::Error e = w.float64(n.d)) {
        check(!std::isfinite(n.d), "finite float refused", e.message());
        // NaN has to be tested first: NaN > 0 is false, so it would otherwise be taken for -Inf.
        const char* want = std::isnan(n.d) ? "json: unsupported value: NaN"
                           : n.d > 0       ? "json: unsupported value: +Inf"
                                           : "json: unsupported value: -Inf";
        check(e.message() == want, "float error text", e.message());
        check(out.size() == before, "refused float wrote something", out);
        return false;
      }
      check(std::isfinite(n.d), "non-finite float written", out);
      return true;
    }
    case 5:
      n.kind = Node::Str;
      // These are arbitrary bytes, often not UTF-8. The node keeps them unchanged and compareRead
      // applies the replacement when it compares.
      n.s = in.ConsumeRandomLengthString(64);
      w.str(n.s);
      return true;
    case 6:
      n.kind = Node::Bytes;
      n.s = in.ConsumeRandomLengthString(64);
      w.base64(n.s);
      return true;
    case 7: {
      n.kind = Node::Time;
      n.t = makeTime(in);
      velto::Error e = w.time(n.t);
      const bool badYear = n.t.year < 0 || n.t.year > 9999;
      // The year's error is expected to win when both are wrong: year 10000 with an offset of
      // 100000 seconds must report the year. By itself, an offset of 86399 seconds passes and
      // 86400 is refused, with either sign.
      const bool badZone = !badYear && std::abs(n.t.offsetSeconds) >= 24 * 3600;
      if (!badYear && !badZone) {
        check(!e, "valid time refused", e ? e.message() : "");
        return true;
      }
      check(static_cast<bool>(e), "time out of range written", out);
      check(e.message() == (badYear ? "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
                                      "outside of range [0,9999]"
                                    : "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: "
                                      "timezone hour outside of range [0,23]"),
            "time error text", e.message());
      check(out.size() == before, "refused time wrote something", out);
      return false;
    }
    case 8:
    case 10: {
      n.kind = Node::Object;
      if (choice == 10) {
        // A map of texts: keys in byte order, one member per key.
        std::map<std::string, std::string> m;
        const int count = in.ConsumeIntegralInRange(0, 6);
        // The right side of an assignment is evaluated first, so each value is taken from the
        // input before its key. A key drawn twice keeps the later value, which can leave the map
        // with fewer than count members.
        for (int k = 0; k < count; ++k) m[in.ConsumeRandomLengthString(16)] = in.ConsumeRandomLengthString(32);
        // The nodes are recorded in the map's own order, because compareRead matches members by
        // position and so also tests the order stringMap writes.
        for (const auto& [k, v] : m) {
          n.keys.push_back(k);
          auto c = std::make_unique<Node>();
          c->kind = Node::Str;
          c->s = v;
          n.children.push_back(std::move(c));
        }
        w.stringMap(m);
        return true;
      }
      w.beginObject();
      const int count = in.ConsumeIntegralInRange(0, 8);
      for (int k = 0; k < count; ++k) {
        // Keys are not made unique here. A repeated one is written again as a member of its own,
        // which the map in choice 10 cannot produce.
        n.keys.push_back(in.ConsumeRandomLengthString(16));
        w.key(n.keys.back());
        n.children.push_back(std::make_unique<Node>());
        // A refusal deep inside passes up through every level without closing the open containers,
        // so out is then an unfinished document that must not be parsed.
        if (!writeValue(in, w, out, *n.children.back(), depth + 1)) return false;
      }
      w.endObject();
      return true;
    }
    // Takes the choices 9 and 11.
    default: {
      n.kind = Node::Array;
      if (choice == 11) {
        std::vector<std::string> list;
        const int count = in.ConsumeIntegralInRange(0, 6);
        for (int k = 0; k < count; ++k) {
          list.push_back(in.ConsumeRandomLengthString(32));
          auto c = std::make_unique<Node>();
          c->kind = Node::Str;
          c->s = list.back();
          n.children.push_back(std::move(c));
        }
        w.strings(list);
        return true;
      }
      w.beginArray();
      const int count = in.ConsumeIntegralInRange(0, 8);
      for (int k = 0; k < count; ++k) {
        n.children.push_back(std::make_unique<Node>());
        if (!writeValue(in, w, out, *n.children.back(), depth + 1)) return false;
      }
      w.endArray();
      return true;
    }
  }
}

// A decoder separate from the writer's encoder, for the padded standard alphabet. Four characters
// make 24 bits, which give three bytes less one for each "=". For "TQ==", T is 19 and Q is 16;
// after all four shifts v is 5046272, and v >> 16 is 77, the byte "M". An empty text gives no
// bytes.
std::string decodeBase64(std::string_view s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  check(s.size() % 4 == 0, "base64 length", s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // The shift happens for padding too, so the data bits end up at the top of the 24 whatever
      // the number of "=".
      v <<= 6;
      if (s[i + k] == '=') {
        // Padding may stand only in the third or fourth place of the last group, so pad never
        // exceeds 2.
        check(i + 4 == s.size() && k >= 2, "base64 padding", s);
        ++pad;
        continue;
      }
      check(pad == 0, "base64 data after padding", s);
      const auto at = alphabet.find(s[i + k]);
      check(at != std::string::npos, "base64 character", s);
      v |= static_cast<std::uint32_t>(at);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

// An RFC 3339 time as Go's MarshalJSON writes it, read back field by field.
void checkTime(std::string_view s, const gotext::DateTime& t) {
  // readRFC3339 stops the run itself on a malformed text, so only the values remain to be compared
  // here. It scales the fraction to nine digits, ".5" becoming 500000000, to match nanosecond. For
  // the zone, the division drops seconds towards zero: -5430 seconds must read as -90 minutes.
  const velto::fuzz::Rfc3339 r = velto::fuzz::readRFC3339(s);
  check(r.year == t.year && r.month == t.month && r.day == t.day && r.hour == t.hour && r.minute == t.minute &&
            r.second == t.second && r.nanos == t.nanosecond,
        "time fields", s);
  // Z only for a zero offset; Go writes the offset in whole minutes (its
  // seconds dropped), so an offset under a minute shows as +00:00.
  check(r.utc == (t.offsetSeconds == 0) && r.offsetMinutes == t.offsetSeconds / 60, "zone offset", s);
}

// The raw text of a written string: Go's escapes leave no control byte,
// no < > &, no U+2028/U+2029 and nothing but valid UTF-8.
void checkStringText(std::string_view raw) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
  // comparison with 0x20.
  for (const char c : raw) {
    check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&', "unescaped byte", raw);
  }
  check(raw.find("\xE2\x80\xA8") == std::string_view::npos && raw.find("\xE2\x80\xA9") == std::string_view::npos,
        "unescaped line separator", raw);
  // toValidUtf8 returns well-formed text unchanged, so any difference means that a byte had to be
  // replaced.
  check(velto::fuzz::toValidUtf8(raw) == raw, "written text is not valid UTF-8", raw);
}

// Goes down both trees in step. Each case checks the kind before it uses the value, and a failed
// check ends the run, so the code behind it can rely on what was checked.
void compareRead(const Node& n, const json::Value& v) {
  switch (n.kind) {
    case Node::Null:
      check(v.kind() == json::Kind::Null, "null read back");
      return;
    case Node::Bool:
      check(v.kind() == json::Kind::Bool && v.boolean() == n.b, "bool read back", v.raw());
      return;
    case Node::Int: {
      std::int64_t x = 0;
      // The literal is read directly as an integer. Going through a double would hide lost digits,
      // as with 9007199254740993, which no double can hold.
      check(v.kind() == json::Kind::Number && json::toInt64(v.number(), x) && x == n.i, "int read back", v.raw());
      return;
    }
    case Node::Uint: {
      std::uint64_t x = 0;
      check(v.kind() == json::Kind::Number && json::toUint64(v.number(), x) && x == n.u, "uint read back", v.raw());
      return;
    }
    case Node::Float: {
      double x = 0;
      // sameDouble compares bits, so -0.0 must come back as -0.0 and not as 0.
      check(v.kind() == json::Kind::Number && json::toDouble(v.number(), x) && velto::fuzz::sameDouble(x, n.d),
            "float read back", v.raw());
      // Go's forms: exponent only outside [1e-6, 1e21), written e-7 not e-07.
      const double a = std::fabs(n.d);
      const bool exponent = v.number().find('e') != std::string_view::npos;
      // The sign plays no part, since a is the absolute value. 1e-6 and 1e20 must be written out
      // in full, 1e-7 and 1e21 with an exponent, and zero without one.
      check(exponent == (a != 0 && (a < 1e-6 || a >= 1e21)), "float notation", v.raw());
      check(v.number().find("e-0") == std::string_view::npos && v.number().find("e+0") == std::string_view::npos,
            "exponent with a leading zero", v.raw());
      return;
    }
    case Node::Str:
      // Each invalid byte counts by itself: the bytes C3 28 must read back as U+FFFD followed by
      // "(".
      check(v.kind() == json::Kind::String && v.str() == velto::fuzz::toValidUtf8(n.s), "string read back", v.raw());
      checkStringText(v.raw());
      return;
    case Node::Bytes:
      check(v.kind() == json::Kind::String && decodeBase64(v.str()) == n.s, "bytes read back", v.raw());
      return;
    case Node::Time:
      check(v.kind() == json::Kind::String, "time read back", v.raw());
      checkTime(v.str(), n.t);
      return;
    case Node::Object:
      // Sizes must agree before the loop, which indexes both sides by the same i.
      check(v.kind() == json::Kind::Object && v.size() == n.children.size(), "object read back", v.raw());
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        // Matched by position and not with find, because keys may repeat: some were written twice,
        // and the different bytes FF and FE both turn into U+FFFD.
        check(v.keyAt(i) == velto::fuzz::toValidUtf8(n.keys[i]), "key read back", v.keyAt(i));
        compareRead(*n.children[i], v.at(i));
      }
      return;
    case Node::Array:
      check(v.kind() == json::Kind::Array && v.size() == n.children.size(), "array read back", v.raw());
      for (std::size_t i = 0; i < n.children.size(); ++i) compareRead(*n.children[i], v.at(i));
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The provider takes integers from the end of the data and random-length strings from the front,
  // which matters when seed inputs are written by hand.
  FuzzedDataProvider in(data, size);
  static const char* const indents[] = {"", "  ", "\t"};
  const std::string indent = indents[in.ConsumeIntegralInRange(0, 2)];
  std::string out;
  json::Writer w(out, indent);
  Node root;
  // A refused value was already checked in writeValue, and what stands in out may have open
  // containers, so the run ends here.
  if (!writeValue(in, w, out, root, 0)) return 0;

  auto doc = json::parse(out, json::Mode::Whole);
  check(doc.ok(), "written document does not read back", doc ? "" : doc.error().message() + " in " + out);
  compareRead(root, doc->root());
  if (indent.empty()) {
    // A line feed within a text has to be escaped in JSON, so a raw one could only come from the
    // layout.
    check(out.find('\n') == std::string::npos, "compact output with a line feed", out);
  } else {
    // Indented output ends in a bracket or value, never in a line feed.
    check(out.back() != '\n', "indented output ends with a line feed", out);
  }

  // The second reader takes it as it stands (the writer's text is valid
  // UTF-8 with finite numbers) and reads the same tree.
  velto::fuzz::Strict theirs;
  check(velto::fuzz::strictParse(out, true, theirs), "nlohmann refuses the written document", out);
  // Compares the two readers with each other; compareRead has already tied our tree to what was
  // written. For repeated keys both sides use the last member.
  velto::fuzz::compare(doc->root(), theirs, out);
  return 0;
}
