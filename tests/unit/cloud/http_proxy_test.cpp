// The HTTP client takes its proxy from the decision it shares with the broker
// connection (platform::proxyForUrl).
#include <gtest/gtest.h>

#include <string>

#include "cloud/devcloud_fixture.h"
#include "cloud/http_client.h"
#include "cloud/loopback_server.h"

namespace velto::cloud {
namespace {

using testing::LoopbackServer;
using testing::ScopedEnv;

// The two servers answer differently, 403 from the proxy and 200 from the target, so the status
// shows who replied, and the request counts show that the other was not contacted.
TEST(HttpClientProxy, ProxiedOrDirectAsTheSharedDecisionSays) {
  LoopbackServer proxy(LoopbackServer::forbidden);
  LoopbackServer target(LoopbackServer::ok);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/jobs";
  ScopedEnv http("http_proxy", proxyUrl.c_str());
  // Clearing these keeps the machine's own proxy settings out of the test; the cases vary only
  // NO_PROXY.
  ScopedEnv all("all_proxy", nullptr);
  ScopedEnv allUpper("ALL_PROXY", nullptr);
  ScopedEnv lower("no_proxy", nullptr);
  HttpClient client;

  struct Case {
    const char* noProxy;
    bool direct;
  };
  for (const Case c : {Case{nullptr, false}, Case{"10.0.0.0/8,127.0.0.0/8", true}, Case{"localhost", false}}) {
    SCOPED_TRACE(c.noProxy ? c.noProxy : "(unset)");
    ScopedEnv noProxy("NO_PROXY", c.noProxy);
    const size_t proxied = proxy.requests().size();
    const size_t direct = target.requests().size();
    HttpRequest req;
    req.url = url;
    auto resp = client.send(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    if (c.direct) {
      EXPECT_EQ(resp->status, 200);
      ASSERT_EQ(target.requests().size(), direct + 1);
      EXPECT_EQ(proxy.requests().size(), proxied);
      EXPECT_TRUE(target.requests().back().starts_with("GET /jobs HTTP/1.1\r\n"));
    } else {
      EXPECT_EQ(resp->status, 403);
      ASSERT_EQ(proxy.requests().size(), proxied + 1);
      EXPECT_EQ(target.requests().size(), direct);
      // A proxy gets the absolute URL in the request line, where the target above gets only the
      // path.
      EXPECT_TRUE(proxy.requests().back().starts_with("GET " + url + " HTTP/1.1\r\n"));
    }
  }
}

}  // namespace
}  // namespace velto::cloud
