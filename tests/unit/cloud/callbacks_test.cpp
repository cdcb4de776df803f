// libcurl calls the client's header, write and progress callbacks from C: an
// exception in one must end that transfer with an error, never unwind
// through libcurl, and leave the client working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "cloud/http_client.h"
#include "cloud/loopback_server.h"
#include "core/callback_fault.h"
#include "install/log_lines.h"

namespace velto::cloud {
namespace {

using ::testing::Contains;
using testing::CallbackFault;
using testing::LoopbackServer;

TEST(HttpClientCallbacks, AnExceptionInACallbackFailsTheTransfer) {
  LoopbackServer server(LoopbackServer::ok);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/object";
  HttpClient client;
  const Context ctx;

  struct Case {
    const char* callback;
    bool withContext;      // the progress callback is set only with one
    bool throwingSink;     // the exception comes from the caller's body sink
    const char* exception;
  };
  const Case cases[] = {
      {"curl header callback", false, false, "injected fault in curl header callback"},
      {"curl write callback", false, false, "injected fault in curl write callback"},
      {"curl progress callback", true, false, "injected fault in curl progress callback"},
      {"curl write callback", false, true, "body sink broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + (c.throwingSink ? " (sink)" : ""));
    testing::LogLines log;
    HttpRequest req;
    req.url = url;
    if (c.withContext) req.ctx = &ctx;
    if (c.throwingSink) {
      req.onBody = [](const HttpResponse&, std::string_view) -> Error { throw std::runtime_error("body sink broke"); };
    }
    {
      std::optional<CallbackFault> fault;
      if (!c.throwingSink) fault.emplace(c.callback);
      auto resp = client.send(req);
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": " + c.callback + ": " + c.exception);
    }
    EXPECT_THAT(log.lines(), Contains(std::string(c.callback) + ": caught an exception: " + c.exception));

    // The same client (and its pooled handle) serves the next request.
    HttpRequest again;
    again.url = url;
    again.ctx = &ctx;
    auto resp = client.send(again);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
  }
}

}  // namespace
}  // namespace velto::cloud
