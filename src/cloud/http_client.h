// A small HTTP client on libcurl for the agent's own requests: the cloud API,
// presigned part uploads and downloads. One client may be used from many
// threads at once; it keeps a locked pool of curl handles, each of which keeps
// its connections open between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace velto::cloud {

// A request fails when no byte has moved for this long. Without it a
// connection that dies silently (a NAT entry dropped, a peer gone) would hold
// its caller forever, since API requests have no overall limit.
inline constexpr std::chrono::seconds HttpStallTimeout{120};

// Reaching the server: TCP and the TLS handshake. libcurl's default would be
// 300 seconds, long enough to hold up a stop.
inline constexpr std::chrono::seconds HttpConnectTimeout{30};

struct HttpClientOptions {
  // 0 disables the check.
  std::chrono::seconds stallTimeout = HttpStallTimeout;
  std::chrono::milliseconds connectTimeout = HttpConnectTimeout;
  // Overall limit of one request, 0 for none.
  std::chrono::milliseconds timeout{0};
  // Curl handles kept for reuse when idle.
  std::size_t maxIdleHandles = 16;
};

struct HttpResponse {
  int status = 0;
  // The status line without the protocol, e.g. "200 OK"; "204 No Content"
  // when the server sent no reason phrase.
  std::string statusText;
  // In the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // Filled when the request had no onBody.
  std::string body;

  // First header of that name (case-insensitive), empty when missing.
  std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Complete "Name: value" lines.
  std::vector<std::string> headers;
  // Sent from the caller's memory as it is; with POST, PUT and PATCH an absent
  // body is sent as an empty one (Content-Length: 0).
  std::optional<std::string_view> body;
  // Cancels the request when it ends; its deadline bounds the request.
  const Context* ctx = nullptr;
  // Takes the response body as it arrives (the status and headers are known
  // by then). An error ends the request with that error. Without it the body
  // is collected in HttpResponse::body.
  std::function<Error(const HttpResponse& head, std::string_view chunk)> onBody;
};

class HttpClient {
 public:
  // Reads SSL_CERT_FILE and SSL_CERT_DIR once: libcurl does not look at them.
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the response whatever its status. A
  // transport failure reads like `Put "https://host/path": reason`.
  Result<HttpResponse> send(const HttpRequest& req);

  const HttpClientOptions& options() const { return opts_; }

 private:
  void* acquire();
  void release(void* handle);

  HttpClientOptions opts_;
  std::string caFile_;
  std::string caPath_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// The reason phrase of a status code as Go's net/http names it, empty when
// unknown.
std::string_view statusText(int code);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms HTTP
// allows), nothing when it cannot be read.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// "Get", "Put", "Post": how a method opens a transport error's text.
std::string methodOp(std::string_view method);

}  // namespace velto::cloud
