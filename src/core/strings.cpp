/*
 * Trims Unicode white space by decoding UTF-8 from both ends inwards, and offers case and search
 * helpers that work on plain bytes. Trimming stops at the first sequence that is invalid or no
 * blank, so broken bytes are kept.
 */
#include "core/strings.h"

#include <cstdint>

namespace velto {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
// Overlong forms, surrogates and values past U+10FFFF are invalid, as to
// Go's utf8.DecodeRune: an overlong blank is no white space.
size_t decodeAt(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: E2 80 89 starts as 2, then becomes 0x80 and finally
  // 0x2009, a blank.
  r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 A0 decodes to 0x20, below the two-byte minimum 0x80, so it is refused.
  if (r < shortest[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Length of the UTF-8 sequence ending at s[end-1], 0 when invalid.
size_t decodeBefore(std::string_view s, size_t end, char32_t& r) {
  size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const size_t n = decodeAt(s, start, r);
  // The sequence must end exactly at end: for "a" followed by a stray 0x80, decoding from "a"
  // gives length 1, which falls short, so the result is 0.
  return start + n == end ? n : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  char32_t r = 0;
  while (begin < s.size()) {
    const size_t n = decodeAt(s, begin, r);
    if (n == 0 || !isSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = decodeBefore(s, end, r);
    if (n == 0 || !isSpaceRune(r)) break;
    end -= n;
  }
  // The result is a view into s and lives no longer than its text; all-blank input gives an empty
  // view.
  return s.substr(begin, end - begin);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace velto
