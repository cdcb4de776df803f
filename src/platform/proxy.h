// The proxy for an outgoing connection, chosen from the environment by the
// rules of libcurl 7.88, else from the machine's WinHTTP setting on Windows:
// one decision for the cloud API, the uploads and the broker connection, so
// that they never disagree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// An environment variable's value, nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The machine's proxy as WinHTTP keeps it (`netsh winhttp set proxy`, or
// WinHttpSetDefaultProxyConfiguration): a service running as LocalSystem has
// no user's proxy variables, only this.
// - proxies: entries separated by semicolons or blanks, each
//   [scheme=][scheme://]host[:port]; "https=" and "http=" entries serve
//   their own scheme, one without "scheme=" every scheme. A missing port is
//   80.
// - bypass: entries separated by semicolons, commas or blanks, matched with
//   the host without regard to case, "*" standing for any characters;
//   "<local>" matches every name without a dot.
struct MachineProxy {
  std::string proxies;
  std::string bypass;
};
// The machine's named proxy; nothing when it has none (direct, or an
// automatic configuration, which the agent does not run).
using MachineProxyLookup = std::function<std::optional<MachineProxy>()>;
std::optional<MachineProxy> machineProxy();

// The setting a decision by the machine's proxy names.
inline constexpr const char* MachineProxySetting = "WinHTTP default proxy (netsh winhttp)";

// The proxy for a connection to `url` as the environment names it (its value
// as written), or nothing for a direct connection. An empty value counts as
// unset.
// - The proxy: for https (and wss) https_proxy, then HTTPS_PROXY; for http
//   (and ws) http_proxy only (an upper-case HTTP_PROXY may come from a CGI
//   request's "Proxy:" header); for other schemes <scheme>_proxy in lower,
//   then upper case. Then all_proxy, then ALL_PROXY.
// - No proxy for the host: no_proxy, else NO_PROXY. "*" alone exempts every
//   host. Otherwise a list of names separated by commas and blanks: a name
//   matches the host itself and its subdomains, without regard to case, one
//   leading and one trailing dot ignored on both. A host written as an IPv4
//   address is compared with IPv4 entries, an entry "address/bits" matching
//   its network. Ports are not compared; an IPv6 host matches only an entry
//   written the same way.
// The host is taken as the URL writes it: libcurl would first rewrite forms
// such as 127.1 or [0:0::1], which the agent's URLs never use.
// When no variable decides (no proxy variable for the scheme, no no_proxy
// match), the machine's proxy does, as `machine` gives it (null: none), in
// WinHTTP's way: the entry for the scheme (none: direct) unless the bypass
// list matches the host. Its value is given with a scheme and a port.
std::optional<std::string> proxyForUrl(std::string_view url);
std::optional<std::string> proxyForUrl(std::string_view url, const EnvLookup& env,
                                       const MachineProxyLookup& machine = nullptr);

// The same decision with the setting that made it: the proxy's variable, the
// no_proxy / NO_PROXY that exempted the host (proxy then empty), or
// MachineProxySetting; no setting when nothing applied.
struct ProxyDecision {
  std::optional<std::string> proxy;
  std::string setting;
};
ProxyDecision decideProxy(std::string_view url, const EnvLookup& env, const MachineProxyLookup& machine = nullptr);
ProxyDecision decideProxy(std::string_view url);

// A proxy value fit to be shown: the password of its user information
// ("user:secret@host", with or without a scheme) replaced by "***".
std::string maskProxyCredentials(std::string_view proxy);

// Paho C 1.3 reads https_proxy by itself (getenv) whenever it is given no
// proxy, and would tunnel the broker connection through it even for a host
// that no_proxy exempts. Called once at start, before any thread: on POSIX the
// value moves to HTTPS_PROXY, which libcurl's rules read the same way (the
// lower-case name only takes precedence over it) and Paho does not read. On
// Windows, where the two names are one variable, it leaves the C runtime's
// copy of the environment, which getenv reads, and stays in the process's
// own, which getEnv and child processes read.
void hideHttpsProxyFromPaho();

}  // namespace velto::platform
