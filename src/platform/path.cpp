#include "platform/path.h"

#include <cctype>

namespace velto::platform {
namespace {

bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char sepOf(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// Case-insensitive prefix test that treats both slashes alike; a longer path
// must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSep(prefix[i], PathStyle::Windows)) {
      if (!isSep(s[i], PathStyle::Windows)) return false;
    } else if (std::toupper(static_cast<unsigned char>(prefix[i])) != std::toupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSep(s[prefix.size()], PathStyle::Windows);
}

// Length of the host and share part of a UNC path starting at `from`.
size_t uncLen(std::string_view p, size_t from) {
  int count = 0;
  for (size_t i = from; i < p.size(); ++i) {
    if (isSep(p[i], PathStyle::Windows) && ++count == 2) return i;
  }
  return p.size();
}

// "C:", "\\host\share", "\\?\C:" and the like; 0 on POSIX.
size_t volumeLen(std::string_view p, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  constexpr auto W = PathStyle::Windows;
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !isSep(p[0], W)) return 0;
  if (hasPrefixFold(p, R"(\\.\UNC)")) return uncLen(p, 8);
  if (hasPrefixFold(p, R"(\\.)") || hasPrefixFold(p, R"(\\?)") || hasPrefixFold(p, R"(\??)")) {
    if (p.size() == 3) return 3;
    for (size_t i = 4; i < p.size(); ++i) {
      if (isSep(p[i], W)) return i;
    }
    return p.size();
  }
  if (p.size() >= 2 && isSep(p[1], W)) return uncLen(p, 2);
  return 0;
}

std::string fromSlash(std::string s, PathStyle style) {
  if (style == PathStyle::Windows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

std::string cleanPath(std::string_view original, PathStyle style) {
  const size_t volLen = volumeLen(original, style);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0], style) && isSep(original[1], style)) {
      return fromSlash(std::string(original), style);  // UNC
    }
    return std::string(original) + ".";
  }
  const char sep = sepOf(style);
  const bool rooted = isSep(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], style))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element and the separator before it.
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w], style)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r], style); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  if (style == PathStyle::Windows && volLen == 0 && !path.starts_with(out)) {
    // A rewritten relative path must not turn into a drive ("a/../c:" is
    // ".\c:", not "c:") or a device path.
    for (char c : out) {
      if (isSep(c, style)) break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
    if (out.size() >= 3 && isSep(out[0], style) && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
  }
  return fromSlash(std::string(vol) + out, style);
}

std::string joinPath(std::initializer_list<std::string_view> elems, PathStyle style) {
  std::string b;
  if (style == PathStyle::Posix) {
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (!b.empty()) b.push_back('/');
      b.append(e);
    }
    return b.empty() ? b : cleanPath(b, style);
  }
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // the first non-empty element goes in unchanged
    } else if (isSep(last, style)) {
      // No UNC path out of plain elements.
      while (!e.empty() && isSep(e[0], style)) e.remove_prefix(1);
      if (b.size() == 1 && hasPrefixFold(e, "??")) b.append(".\\");
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current directory.
    } else {
      b.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  return b.empty() ? b : cleanPath(b, style);
}

std::string dirOf(std::string_view path, PathStyle style) {
  const size_t volLen = volumeLen(path, style);
  size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], style)) --i;
  std::string dir = cleanPath(path.substr(volLen, i - volLen), style);
  if (dir == "." && volLen > 2) return fromSlash(std::string(path.substr(0, volLen)), style);  // UNC
  return std::string(path.substr(0, volLen)) + dir;
}

std::string baseOf(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(volumeLen(path, style));
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, sepOf(style));
  return std::string(path);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
  const size_t l = volumeLen(path, style);
  if (l == 0) return false;
  if (isSep(path[0], style) && isSep(path[1], style)) return true;
  return path.size() > l && isSep(path[l], style);
}

}  // namespace velto::platform
