// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Removes leading and trailing white space as Unicode defines it (ASCII
// blanks, NEL, NBSP and the Z-category spaces), like Go's strings.TrimSpace.
std::string_view trimSpace(std::string_view s);

// ASCII-only lower case; the comparisons that use it are on ASCII keys.
std::string toLowerAscii(std::string_view s);

bool equalFoldAscii(std::string_view a, std::string_view b);

bool contains(std::string_view haystack, std::string_view needle);

}  // namespace velto
