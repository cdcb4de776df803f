#include "platform/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "core/strings.h"
#include "platform/env.h"

namespace velto::platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A dotted quad as inet_pton reads it (and libcurl's own copy of it): four
// decimal parts of at most 255, no leading zeros.
std::optional<std::uint32_t> parseIPv4(std::string_view s) {
  std::array<std::uint32_t, 4> parts{};
  size_t n = 0;
  bool sawDigit = false;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      if (sawDigit && parts[n - 1] == 0) return std::nullopt;
      if (!sawDigit) {
        if (n == parts.size()) return std::nullopt;
        ++n;
        sawDigit = true;
      }
      parts[n - 1] = parts[n - 1] * 10 + static_cast<std::uint32_t>(c - '0');
      if (parts[n - 1] > 255) return std::nullopt;
    } else if (c == '.' && sawDigit && n < parts.size()) {
      sawDigit = false;
    } else {
      return std::nullopt;
    }
  }
  if (n < parts.size() || !sawDigit) return std::nullopt;
  return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

// An IPv4 entry: an address, or "address/bits" for its network. Bits of 0 (or
// none after the slash) compare the whole address, as libcurl does.
bool ipv4EntryMatches(std::uint32_t host, std::string_view entry) {
  // libcurl gives up on entries that do not fit its buffer.
  if (entry.size() >= 128) return false;
  long bits = 0;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    // atoi: the leading number, 0 when there is none.
    bits = std::strtol(std::string(entry.substr(slash + 1)).c_str(), nullptr, 10);
    entry = entry.substr(0, slash);
  }
  if (bits < 0 || bits > 32) return false;
  const auto network = parseIPv4(entry);
  if (!network) return false;
  if (bits == 0 || bits == 32) return host == *network;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return ((host ^ *network) & mask) == 0;
}

// A name entry: the host itself or a domain the host is in.
bool nameEntryMatches(std::string_view host, std::string_view entry) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() == host.size()) return equalFoldAscii(entry, host);
  if (entry.size() > host.size()) return false;
  return host[host.size() - entry.size() - 1] == '.' && equalFoldAscii(host.substr(host.size() - entry.size()), entry);
}

bool noProxyMatches(std::string_view host, std::string_view list) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  const auto address = parseIPv4(host);
  if (!address && host.ends_with('.')) host.remove_suffix(1);
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of(" \t,", at);
    const std::string_view entry = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!entry.empty() && (address ? ipv4EntryMatches(*address, entry) : nameEntryMatches(host, entry))) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
    while (at < list.size() && (isBlank(list[at]) || list[at] == ',')) ++at;
  }
  return false;
}

// The first of the variables with a non-empty value, and its name.
std::optional<std::pair<std::string, std::string>> firstSet(const EnvLookup& env,
                                                            std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    if (auto v = env(name); v && !v->empty()) return std::pair{name, std::move(*v)};
  }
  return std::nullopt;
}

// Calls fn with each non-empty item of a list separated by any of `seps`.
template <typename Fn>
void forEachItem(std::string_view list, std::string_view seps, Fn&& fn) {
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find_first_of(seps, at), list.size());
    if (end > at) fn(list.substr(at, end - at));
    at = end + 1;
  }
}

// "*" stands for any run of characters; letters match without regard to case.
bool globMatches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && equalFoldAscii(pattern.substr(p, 1), text.substr(t, 1))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// WinHTTP's bypass list: "<local>" for names without a dot, else a pattern
// for the host, optionally behind the scheme it is for.
bool machineBypasses(std::string_view scheme, std::string_view host, std::string_view list) {
  bool bypassed = false;
  forEachItem(list, "; ,\t\r\n", [&](std::string_view entry) {
    if (bypassed) return;
    if (equalFoldAscii(entry, "<local>")) {
      bypassed = host.find_first_of(".:") == std::string_view::npos;
      return;
    }
    if (const size_t sep = entry.find("://"); sep != std::string_view::npos) {
      if (!equalFoldAscii(entry.substr(0, sep), scheme)) return;
      entry.remove_prefix(sep + 3);
    }
    bypassed = globMatches(entry, host);
  });
  return bypassed;
}

// The entry of WinHTTP's proxy list for the scheme, with a scheme and a port
// (libcurl's default proxy port is not WinHTTP's).
std::optional<std::string> machineProxyFor(std::string_view scheme, std::string_view list) {
  std::optional<std::string_view> own, any;
  forEachItem(list, "; \t\r\n", [&](std::string_view entry) {
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && eq < entry.find("://")) {
      if (!own && equalFoldAscii(entry.substr(0, eq), scheme) && eq + 1 < entry.size()) own = entry.substr(eq + 1);
    } else if (!any) {
      any = entry;
    }
  });
  const std::optional<std::string_view> chosen = own ? own : any;
  if (!chosen) return std::nullopt;
  std::string_view value = *chosen;
  std::string proxyScheme = "http";
  if (const size_t sep = value.find("://"); sep != std::string_view::npos) {
    proxyScheme = toLowerAscii(value.substr(0, sep));
    value.remove_prefix(sep + 3);
  }
  value = value.substr(0, value.find('/'));
  if (value.empty()) return std::nullopt;
  const size_t close = value.starts_with('[') ? value.find(']') : 0;
  const bool hasPort = close != std::string_view::npos && value.find(':', close) != std::string_view::npos;
  std::string out = proxyScheme + "://" + std::string(value);
  if (!hasPort) out += proxyScheme == "https" ? ":443" : ":80";
  return out;
}

std::string toUpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

ProxyDecision decideProxy(std::string_view url, const EnvLookup& env, const MachineProxyLookup& machine) {
  // A URL without a scheme is taken for http, as libcurl guesses.
  std::string scheme = "http";
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = toLowerAscii(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  // The WebSocket handshake is an HTTP(S) request.
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";

  std::string_view host = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host.substr(0, host.find(':'));
  }

  if (auto noProxy = firstSet(env, {"no_proxy", "NO_PROXY"}); noProxy && noProxyMatches(host, noProxy->second)) {
    return {std::nullopt, noProxy->first};
  }
  const std::string own = scheme + "_proxy";
  auto proxy = own == "http_proxy" ? firstSet(env, {own}) : firstSet(env, {own, toUpperAscii(own)});
  if (!proxy) proxy = firstSet(env, {"all_proxy", "ALL_PROXY"});
  if (proxy) return {std::move(proxy->second), proxy->first};

  // Read only now: on Windows it is a registry read.
  const std::optional<MachineProxy> configured = machine ? machine() : std::nullopt;
  if (!configured || (scheme != "http" && scheme != "https")) return {};
  if (machineBypasses(scheme, host, configured->bypass)) return {std::nullopt, MachineProxySetting};
  auto chosen = machineProxyFor(scheme, configured->proxies);
  if (!chosen) return {};
  return {std::move(chosen), MachineProxySetting};
}

ProxyDecision decideProxy(std::string_view url) { return decideProxy(url, getEnv, machineProxy); }

std::optional<std::string> proxyForUrl(std::string_view url, const EnvLookup& env,
                                       const MachineProxyLookup& machine) {
  return decideProxy(url, env, machine).proxy;
}

std::optional<std::string> proxyForUrl(std::string_view url) { return decideProxy(url).proxy; }

std::string maskProxyCredentials(std::string_view proxy) {
  const size_t sep = proxy.find("://");
  const size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = proxy.find_first_of("/?#", from);
  const std::string_view authority = proxy.substr(from, end == std::string_view::npos ? end : end - from);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  std::string out(proxy.substr(0, from + colon + 1));
  out.append("***");
  out.append(proxy.substr(from + at));
  return out;
}

#if !defined(_WIN32)
void hideHttpsProxyFromPaho() {
  const auto lower = getEnv("https_proxy");
  if (!lower) return;
  // An empty value is no proxy to libcurl; Paho would take it for one.
  if (!lower->empty()) (void)setEnv("HTTPS_PROXY", *lower);
  (void)unsetEnv("https_proxy");
}

std::optional<MachineProxy> machineProxy() { return std::nullopt; }
#endif

}  // namespace velto::platform
