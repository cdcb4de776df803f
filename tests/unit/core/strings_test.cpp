#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velto {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceOnlyInWellFormedUTF8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x8A\xE3\x80\x80", "x"},  // NEL, NBSP, hair space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero width space is no white space
      // Overlong forms of blanks, a surrogate and bytes past U+10FFFF are
      // ill-formed: no white space, as Go's TrimSpace reads them.
      {"\xC0\xA0x\xE0\x80\x8A", "\xC0\xA0x\xE0\x80\x8A"},
      {"\xE0\x82\xA0x", "\xE0\x82\xA0x"},
      {"\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},
      {"x\xED\xA0\x80", "x\xED\xA0\x80"},
      {"\xF8\x80\x80\x80\xA0x", "\xF8\x80\x80\x80\xA0x"},
      {" \xC2", "\xC2"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace velto
