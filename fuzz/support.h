// Helpers shared by the fuzz targets: an independent UTF-8 check and the
// rewriting that makes a text comparable with a strict JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velto::fuzz {

// Stops the run with a message; libFuzzer saves the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The length of the well-formed UTF-8 sequence at s[i] by the table of
// well-formed byte sequences in the Unicode standard, or 0.
inline std::size_t wellFormedAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const std::size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 <= 0x7F) return 1;
  if (in(c0, 0xC2, 0xDF)) return left >= 2 && in(b(1), 0x80, 0xBF) ? 2 : 0;
  if (left < 3) return 0;
  if (c0 == 0xE0) return in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (in(c0, 0xE1, 0xEC) || in(c0, 0xEE, 0xEF)) return in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (c0 == 0xED) return in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (left < 4) return 0;
  const bool tail = in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF);
  if (c0 == 0xF0) return in(b(1), 0x90, 0xBF) && tail ? 4 : 0;
  if (in(c0, 0xF1, 0xF3)) return in(b(1), 0x80, 0xBF) && tail ? 4 : 0;
  if (c0 == 0xF4) return in(b(1), 0x80, 0x8F) && tail ? 4 : 0;
  return 0;
}

inline constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Appends the well-formed sequence at s[i], or U+FFFD for its first byte
// when there is none; returns the bytes taken.
inline std::size_t appendWellFormed(std::string& out, std::string_view s, std::size_t i) {
  const std::size_t n = wellFormedAt(s, i);
  if (n == 0) {
    out += replacementChar;
    return 1;
  }
  out.append(s.substr(i, n));
  return n;
}

// Each byte that starts no well-formed sequence replaced by U+FFFD, as Go's
// decoders and encoders treat text.
inline std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) i += appendWellFormed(out, s, i);
  return out;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
inline long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON text as Go reads it, written so that a strict reader (one that
// refuses ill-formed UTF-8 and unpaired surrogate escapes) reads the same
// values: invalid bytes become U+FFFD, and so does a surrogate escape that is
// not a high one followed by a low one. nlohmann also takes a NUL byte for
// the end of the input, where it is an invalid character to Go: it becomes
// 0x01, invalid to both. None of these changes turns a text that Go refuses
// into one it accepts, or the other way round.
inline std::string goJsonAsStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i] == '\0' ? '\x01' : s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      i += appendWellFormed(out, s, i);
      continue;
    }
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const long u = escapeAt(s, i);
    if (u >= 0xD800 && u <= 0xDFFF) {
      const long low = escapeAt(s, i + 6);
      if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Any other escape: its two characters as they are (a \u escape's hex
    // digits follow as ordinary characters).
    out.append(s.substr(i, 2));
    i += 2;
  }
  return out;
}

// A time in RFC 3339 form as Go writes it (RFC3339Nano), field by field:
// four-digit year, a fraction of one to nine digits without trailing zeros
// when there is one, then Z or an offset in minutes (never -00:00).
struct Rfc3339 {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  int offsetMinutes = 0;
  bool utc = false;
};

inline Rfc3339 readRFC3339(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t k = at; k < at + len; ++k) {
      check(k < s.size() && s[k] >= '0' && s[k] <= '9', "time: digit expected", s);
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  check(s.size() >= 20 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':', "time: form", s);
  Rfc3339 t;
  t.year = num(0, 4);
  t.month = num(5, 2);
  t.day = num(8, 2);
  t.hour = num(11, 2);
  t.minute = num(14, 2);
  t.second = num(17, 2);
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) t.nanos = t.nanos * 10 + (s[i] - '0');
    check(digits >= 1 && digits <= 9 && s[i - 1] != '0', "time: fraction form", s);
    for (; digits < 9; ++digits) t.nanos *= 10;
  }
  if (s.substr(i) == "Z") {
    t.utc = true;
    return t;
  }
  check(s.size() == i + 6 && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':', "time: zone form", s);
  t.offsetMinutes = (num(i + 1, 2) * 60 + num(i + 4, 2)) * (s[i] == '-' ? -1 : 1);
  check(t.offsetMinutes != 0 || s[i] == '+', "time: zero offset written as -00:00", s);
  return t;
}

// The deepest nesting of brackets outside strings.
inline std::size_t bracketDepth(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace velto::fuzz
