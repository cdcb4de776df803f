/*
 * Appends JSON text to a caller's string, spelled as Go's encoding/json spells it. The append
 * functions write one complete value and know nothing of nesting; Writer puts commas, line breaks
 * and indentation around them. Its state is a stack of open containers plus a flag that is set
 * between a key and its value, so calls must follow document order, with each begin matched by its
 * end. Numbers and times that JSON cannot express come back as an Error before anything is
 * appended for them.
 */
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.h"

namespace velto::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// 0: copied as is; 1: an ASCII byte that needs an escape; 2: starts a
// multi-byte sequence (or is invalid) and needs a look.
constexpr std::array<std::uint8_t, 256> byteClass = [] {
  // Bytes not set below stay 0, including 0x7F, which JSON allows unescaped. '<', '>' and '&' are
  // escaped because Go does so by default, to keep the text inert inside HTML.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// NaN has to be tested first: it fails v > 0 and would otherwise be reported as -Inf.
Error unsupportedFloat(double v) {
  return Error::make(std::isnan(v) ? "json: unsupported value: NaN"
                     : v > 0       ? "json: unsupported value: +Inf"
                                   : "json: unsupported value: -Inf");
}

}  // namespace

// Bytes from start up to i are a pending run that needs no change, copied in one go when an escape
// interrupts it or the input ends. A branch that writes an escape must therefore flush the run
// first and then move start past the input it replaced; a branch that only advances i extends the
// run.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint8_t cls = byteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const std::size_t len = utf8SequenceLength(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so clearing the low bit of the third byte
      // matches both. Testing len first guarantees that the two following bytes exist.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
        out.append(p + start, i - start);
        out += static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      // Only one byte is consumed, so two invalid bytes in a row give two replacement escapes.
      out.append(p + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    out.append(p + start, i - start);
    appendEscapedAscii(out, c);
    ++i;
    start = i;
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

void appendInt(std::string& out, std::int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Error appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return unsupportedFloat(v);
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded so that it takes the plain form; 1e21 is the first power of ten written with
  // an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    auto len = static_cast<std::size_t>(r.ptr - buf);
    // Go writes e-7, not e-07 (positive exponents here have two digits anyway).
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      // "1e-07" (length 5) becomes "1e-7"; "1e-10" has no '0' in that place and stays as it is.
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return {};
  }
  gotext::appendFloatPlain(out, v);
  return {};
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void appendNull(std::string& out) { out += "null"; }

void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Four characters for every three bytes, rounded up: 4 bytes give 6 / 3 * 4 = 8. The writes
  // through w rely on this exact size.
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = alphabet[v >> 18];
    *w++ = alphabet[(v >> 12) & 0x3F];
    *w++ = alphabet[(v >> 6) & 0x3F];
    *w++ = alphabet[v & 0x3F];
  }
  // The missing low bytes count as zero and '=' fills the group: the single byte 0x41 gives
  // "QQ==".
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    *w++ = alphabet[v >> 18];
    *w++ = alphabet[(v >> 12) & 0x3F];
    *w++ = rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    *w++ = '=';
  }
  out.push_back('"');
}

Error appendTime(std::string& out, const gotext::DateTime& t) {
  // time.Time's MarshalJSON refuses what RFC 3339 cannot express; the
  // encoder names the failing method and type in front.
  if (t.year < 0 || t.year > 9999) {
    return Error::make(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  }
  // Integer division keeps whole hours, so 86399 seconds passes as 23 and 86400 is refused, in
  // either direction from UTC.
  if (std::abs(t.offsetSeconds) / 3600 >= 24) {
    return Error::make(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]");
  }
  out.push_back('"');
  gotext::appendRFC3339Nano(out, t);
  out.push_back('"');
  return {};
}

// std::map iterates in byte order of its keys, which matches Go's sorted map output and keeps the
// text the same for equal maps.
void appendStringMap(std::string& out, const std::map<std::string, std::string>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, k);
    out.push_back(':');
    appendString(out, v);
  }
  out.push_back('}');
}

std::string encodeStringMap(const std::map<std::string, std::string>& m) {
  std::string s;
  appendStringMap(s, m);
  return s;
}

// ---- Writer ----

Writer::Writer(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}

void Writer::newline() {
  out_.push_back('\n');
  for (std::size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

// Runs before keys as well as values. A value after a key only clears the flag, since the key
// already wrote the separator and was counted. For {"a":1,"b":2}, key a raises count from 0 to 1
// without a comma, and key b finds 1 and writes one.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_.push_back(',');
  if (!indent_.empty()) newline();
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  // Pushed only after beforeValue(), so that the comma and the count belong to the enclosing
  // container.
  stack_.push_back({true, 0});
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

// Needs an open container. The level is popped before newline() so that the bracket lines up with
// the line that opened it; an empty object stays "{}" even when indenting.
void Writer::endObject() {
  const std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !indent_.empty()) newline();
  out_.push_back('}');
}

void Writer::endArray() {
  const std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && !indent_.empty()) newline();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  // Set last, because beforeValue() above would clear it.
  afterKey_ = true;
}

void Writer::str(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::int64(std::int64_t v) {
  beforeValue();
  appendInt(out_, v);
}

void Writer::uint64(std::uint64_t v) {
  beforeValue();
  appendUint(out_, v);
}

Error Writer::float64(double v) {
  // Checked ahead of beforeValue() so that a refused number leaves no stray comma; after a key,
  // the caller can still write another value in its place.
  if (!std::isfinite(v)) return unsupportedFloat(v);
  beforeValue();
  return appendFloat(out_, v);
}

void Writer::boolean(bool v) {
  beforeValue();
  appendBool(out_, v);
}

void Writer::null() {
  beforeValue();
  appendNull(out_);
}

void Writer::base64(std::string_view bytes) {
  beforeValue();
  appendBase64(out_, bytes);
}

Error Writer::time(const gotext::DateTime& t) {
  // Rendered aside first, so an error leaves both the output and the nesting state untouched.
  std::string tmp;
  if (Error e = appendTime(tmp, t)) return e;
  beforeValue();
  out_ += tmp;
  return {};
}

// Goes through key() and str() so that the members follow the writer's indentation, which
// appendStringMap() does not apply.
void Writer::stringMap(const std::map<std::string, std::string>& m) {
  beginObject();
  for (const auto& [k, v] : m) {
    key(k);
    str(v);
  }
  endObject();
}

void Writer::strings(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) str(s);
  endArray();
}

}  // namespace velto::json
