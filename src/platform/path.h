// File path text, cleaned and joined the way Go's path/filepath does it, so
// that paths shown in messages read the same on every build. Both styles are
// available everywhere (the Windows rules are pure text handling and are
// tested on Linux too); the Native style is the one of the running system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velto::platform {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The shortest equivalent path: repeated separators, "." and resolvable ".."
// elements removed; "." for an empty result. Windows style turns '/' into '\'.
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// The non-empty elements joined by the separator, then cleaned; "" when all
// are empty. Windows style keeps "C:" + "x" as "C:x" and never forms a UNC
// path from plain elements.
std::string joinPath(std::initializer_list<std::string_view> elems, PathStyle style = kNativePathStyle);

// Everything but the last element, cleaned ("." when there is no directory).
std::string dirOf(std::string_view path, PathStyle style = kNativePathStyle);

// The last element ("." for an empty path, the separator for a root).
std::string baseOf(std::string_view path, PathStyle style = kNativePathStyle);

bool isAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

}  // namespace velto::platform
