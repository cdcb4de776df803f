// UTF-8 (the program's text) <-> UTF-16 (what the W functions take).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::platform::win32 {

// Invalid UTF-8 becomes U+FFFD. A NUL inside is refused ("invalid argument"):
// the W functions would silently cut the text there.
Result<std::wstring> toUtf16(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string fromUtf16(std::wstring_view utf16);

}  // namespace velto::platform::win32
