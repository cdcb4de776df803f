#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <map>
#include <optional>
#include <string>

#include "env_guard.h"

namespace velto::platform {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Every expected answer for an http or https URL was first seen from curl
// 7.88.1 with the same environment and URL (a proxy and a target on
// loopback: whichever it connected to). That curl has no WebSocket support;
// ws and wss go as http and https.
TEST(Proxy, ChosenByLibcurlRules) {
  struct Case {
    std::string url;
    Env env;
    std::optional<std::string> proxy;  // nothing: direct
  };
  const std::string p = "http://proxy:3128";
  const std::string q = "http://other:8080";
  const Case cases[] = {
      // Which variable, per scheme; an empty value counts as unset.
      {"https://example.com/", {}, std::nullopt},
      {"https://example.com/", {{"https_proxy", p}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}}, p},
      {"https://example.com/", {{"https_proxy", p}, {"HTTPS_PROXY", q}}, p},
      {"https://example.com/", {{"https_proxy", ""}, {"HTTPS_PROXY", q}}, q},
      {"https://example.com/", {{"all_proxy", p}}, p},
      {"https://example.com/", {{"ALL_PROXY", p}}, p},
      {"https://example.com/", {{"all_proxy", p}, {"ALL_PROXY", q}}, p},
      {"https://example.com/", {{"all_proxy", p}, {"HTTPS_PROXY", q}}, q},
      {"https://example.com/", {{"http_proxy", p}}, std::nullopt},
      {"http://example.com/", {{"http_proxy", p}}, p},
      {"http://example.com/", {{"HTTP_PROXY", p}}, std::nullopt},
      {"http://example.com/", {{"HTTPS_PROXY", p}}, std::nullopt},
      {"http://example.com/", {{"HTTP_PROXY", p}, {"ALL_PROXY", q}}, q},
      {"HTTPS://example.com/", {{"https_proxy", p}}, p},
      // The broker's WebSocket URLs go as https and http.
      {"wss://broker.example.com:443/mqtt?x-amz-customauthorizer-name=a", {{"HTTPS_PROXY", p}}, p},
      {"wss://broker.example.com/mqtt", {{"http_proxy", p}}, std::nullopt},
      {"ws://broker.example.com/mqtt", {{"http_proxy", p}}, p},

      // Names in no_proxy / NO_PROXY.
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "*,foo"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", " *"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://example.com:8443/x?y#z", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://user:pw@example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", ".example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com."}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "..example.com"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com.."}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "EXAMPLE.com"}}, std::nullopt},
      {"https://EXAMPLE.COM/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "ample.com"}}, p},
      {"https://notexample.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "www.example.com"}}, p},
      {"https://www.example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://www.example.com./", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com:8443"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "foo,,example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "foo example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "foo\texample.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "foo , example.com ,"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"NO_PROXY", "foo;example.com"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"no_proxy", "foo"}, {"NO_PROXY", "example.com"}}, p},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}}, std::nullopt},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"no_proxy", "example.com"}}, std::nullopt},
      {"https://example.com/", {{"all_proxy", p}, {"no_proxy", "example.com"}}, std::nullopt},

      // Addresses: IPv4 entries and networks for an IPv4 host.
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.0/8"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.0/24"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.0/31"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1/32"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1/8x"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "10.0.0.0/8 127.0.0.0/8"}}, std::nullopt},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.2"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1/33"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "0.0.0.0/0"}}, p},  // 0 bits: the whole address
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.0/0"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1:2"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.000.0.1"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "127.1"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "0.1"}}, p},
      {"http://127.0.0.1:2/", {{"http_proxy", p}, {"NO_PROXY", "localhost"}}, p},
      {"http://localhost:2/", {{"http_proxy", p}, {"NO_PROXY", "127.0.0.1"}}, p},
      {"http://localhost:2/", {{"http_proxy", p}, {"NO_PROXY", "localhost"}}, std::nullopt},
      // An IPv6 host matches only the same text.
      {"http://[::1]:2/", {{"http_proxy", p}, {"NO_PROXY", "::1"}}, std::nullopt},
      {"http://[::1]:2/", {{"http_proxy", p}, {"NO_PROXY", "[::1]"}}, p},
      {"http://[::1]:2/", {{"http_proxy", p}, {"NO_PROXY", "::1/128"}}, p},
      {"http://[::1]:2/", {{"http_proxy", p}, {"NO_PROXY", "::/0"}}, p},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    EXPECT_EQ(proxyForUrl(c.url, lookupIn(c.env)), c.proxy) << c.url << " with " << env;
  }
}

// What the manager's check shows: which variable decided.
TEST(Proxy, NamesTheVariableThatDecided) {
  struct Case {
    std::string url;
    Env env;
    std::string variable;
  };
  const std::string p = "http://proxy:3128";
  const Case cases[] = {
      {"https://example.com/", {}, ""},
      {"https://example.com/", {{"HTTPS_PROXY", p}, {"all_proxy", p}}, "HTTPS_PROXY"},
      {"wss://example.com/mqtt", {{"https_proxy", p}, {"HTTPS_PROXY", p}}, "https_proxy"},
      {"https://example.com/", {{"https_proxy", ""}, {"ALL_PROXY", p}}, "ALL_PROXY"},
      {"https://api.internal/", {{"https_proxy", p}, {"no_proxy", ".internal"}}, "no_proxy"},
      {"https://api.internal/", {{"https_proxy", p}, {"no_proxy", "other"}, {"NO_PROXY", ".internal"}}, "https_proxy"},
  };
  for (const auto& c : cases) {
    const ProxyDecision d = decideProxy(c.url, lookupIn(c.env));
    EXPECT_EQ(d.setting, c.variable) << c.url;
    EXPECT_EQ(d.proxy, proxyForUrl(c.url, lookupIn(c.env))) << c.url;
  }
}

// The machine's WinHTTP proxy, as Windows programs read it, decides only when
// no variable does.
TEST(Proxy, MachineProxyWhenNoVariableDecides) {
  struct Case {
    std::string url;
    Env env;
    MachineProxy machine;
    std::optional<std::string> proxy;  // nothing: direct
    std::string setting;
  };
  const std::string p = "http://proxy:3128";
  const std::string m = MachineProxySetting;
  const Case cases[] = {
      // Variables first: a proxy variable, or a no_proxy that matches.
      {"https://api.example.com/", {}, {"127.0.0.1:3128", ""}, "http://127.0.0.1:3128", m},
      {"https://api.example.com/", {{"https_proxy", p}}, {"127.0.0.1:3128", ""}, p, "https_proxy"},
      {"https://api.example.com/", {{"all_proxy", p}}, {"127.0.0.1:3128", ""}, p, "all_proxy"},
      {"https://api.example.com/", {{"no_proxy", "example.com"}}, {"127.0.0.1:3128", ""}, std::nullopt, "no_proxy"},
      {"https://api.example.com/", {{"no_proxy", "other.org"}}, {"127.0.0.1:3128", ""}, "http://127.0.0.1:3128", m},
      {"https://api.example.com/", {{"http_proxy", p}}, {"127.0.0.1:3128", ""}, "http://127.0.0.1:3128", m},
      {"https://api.example.com/", {}, {"", ""}, std::nullopt, ""},

      // The entry for the scheme, else the one for every scheme; none: direct.
      {"https://api.example.com/", {}, {"http=h1:8080;https=h2:8443", ""}, "http://h2:8443", m},
      {"http://api.example.com/", {}, {"http=h1:8080;https=h2:8443", ""}, "http://h1:8080", m},
      {"wss://broker.example.com/mqtt", {}, {"http=h1:8080;https=h2:8443", ""}, "http://h2:8443", m},
      {"https://api.example.com/", {}, {"http=h1:8080", ""}, std::nullopt, ""},
      {"http://api.example.com/", {}, {"https=h2:8443 h3:3128", ""}, "http://h3:3128", m},
      {"https://api.example.com/", {}, {"HTTPS=h2:8443", ""}, "http://h2:8443", m},
      {"mqtt://broker.example.com/", {}, {"h3:3128", ""}, std::nullopt, ""},
      // Its value with a scheme and a port: WinHTTP's default port is 80.
      {"https://api.example.com/", {}, {"proxy.corp", ""}, "http://proxy.corp:80", m},
      {"https://api.example.com/", {}, {"http://h4:3128/", ""}, "http://h4:3128", m},
      {"https://api.example.com/", {}, {"https=https://h5", ""}, "https://h5:443", m},
      {"https://api.example.com/", {}, {"[::1]:3128", ""}, "http://[::1]:3128", m},
      {"https://api.example.com/", {}, {"[::1]", ""}, "http://[::1]:80", m},

      // The bypass list: <local> for names without a dot, patterns with "*",
      // no case, an optional scheme; no subdomains without a pattern.
      {"https://localhost:18443/", {}, {"h:1", "<local>"}, std::nullopt, m},
      {"https://127.0.0.1:18443/", {}, {"h:1", "<local>"}, "http://h:1", m},
      {"https://api.example.com/", {}, {"h:1", "<local>"}, "http://h:1", m},
      {"https://db.corp.example/", {}, {"h:1", "<local>;*.corp.example"}, std::nullopt, m},
      {"https://DB.Corp.Example/", {}, {"h:1", "*.CORP.example"}, std::nullopt, m},
      {"https://corp.example/", {}, {"h:1", "*.corp.example"}, "http://h:1", m},
      {"http://10.1.2.3/", {}, {"h:1", "10.*, 192.168.1.5"}, std::nullopt, m},
      {"http://192.168.1.5/", {}, {"h:1", "10.*, 192.168.1.5"}, std::nullopt, m},
      {"http://192.168.1.50/", {}, {"h:1", "10.*, 192.168.1.5"}, "http://h:1", m},
      {"https://api.example.com/", {}, {"h:1", "https://api.example.com"}, std::nullopt, m},
      {"http://api.example.com/", {}, {"h:1", "https://api.example.com"}, "http://h:1", m},
      {"https://x.api.example.com/", {}, {"h:1", "api.example.com"}, "http://h:1", m},
      {"https://api.example.com/", {}, {"h:1", "api.*.com"}, std::nullopt, m},
      {"https://api.example.org/", {}, {"h:1", "api.*.com"}, "http://h:1", m},
      {"https://api.example.com/", {}, {"h:1", "*"}, std::nullopt, m},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    const MachineProxyLookup machine = [&c] { return std::optional<MachineProxy>(c.machine); };
    const ProxyDecision d = decideProxy(c.url, lookupIn(c.env), machine);
    EXPECT_EQ(d.proxy, c.proxy) << c.url << " with " << env << "and " << c.machine.proxies << " / "
                                << c.machine.bypass;
    EXPECT_EQ(d.setting, c.setting) << c.url << " with " << env << "and " << c.machine.proxies;
  }
}

TEST(Proxy, MasksThePasswordOfAProxy) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:s3cret@proxy:3128", "http://user:***@proxy:3128"},
      {"user:s3cret@proxy:3128", "user:***@proxy:3128"},
      {"http://us:er:p@ss@proxy:3128/", "http://us:***@proxy:3128/"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/path@x:y", "http://proxy:3128/path@x:y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskProxyCredentials(in), want) << in;
}

TEST(Proxy, ReadsTheProcessEnvironment) {
  testing::EnvGuard env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    env.unset(name);
  }
  env.set("HTTPS_PROXY", "http://proxy:3128");
  env.set("NO_PROXY", ".internal");
  EXPECT_EQ(proxyForUrl("https://api.example.com/jobs"), "http://proxy:3128");
  EXPECT_EQ(proxyForUrl("https://api.internal/jobs"), std::nullopt);
}

// Paho reads https_proxy with getenv, past no_proxy; the agent's own decision
// must still see it. On Windows getenv reads the C runtime's copy of the
// environment, made at start, which the variable must leave.
TEST(Proxy, HttpsProxyIsHiddenFromGetenvButStillDecides) {
  testing::EnvGuard env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    env.unset(name);
  }
  env.set("no_proxy", "broker.internal");
  const std::string p = "http://proxy:3128";
  // As a process finds it at start: in the C runtime's copy too.
#if defined(_WIN32)
  ASSERT_EQ(_putenv_s("https_proxy", p.c_str()), 0);
#else
  ASSERT_EQ(setenv("https_proxy", p.c_str(), 1), 0);
#endif
  ASSERT_NE(std::getenv("https_proxy"), nullptr);

  hideHttpsProxyFromPaho();
  EXPECT_EQ(std::getenv("https_proxy"), nullptr);
  EXPECT_EQ(proxyForUrl("https://api.example.com/jobs"), p);
  EXPECT_EQ(proxyForUrl("wss://broker.internal/mqtt"), std::nullopt);
}

}  // namespace
}  // namespace velto::platform
