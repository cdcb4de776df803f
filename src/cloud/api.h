// The cloud API request layer: every request to the gateway API goes through
// callApi, and registration through GetGateway.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/http_client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace velto::cloud {

// Receives the first JSON value of a 200 answer's body.
using ApiDestination = std::function<Error(const json::Value& v)>;

// The most of an answer's body that is read; a longer answer fails the call
// (a 32-bit agent must not be made to hold whatever a peer sends).
inline constexpr std::size_t MaxAPIResponseSize = 16 * 1024 * 1024;

struct ApiClientOptions {
  // scheme://host[:port] without a trailing slash; the build's origin when empty.
  std::string origin;
  std::chrono::seconds stallTimeout = HttpStallTimeout;
  std::chrono::milliseconds connectTimeout = HttpConnectTimeout;
};

// An API origin with its own connection pool. The process shares one
// (sharedApiClient); tests make their own to point elsewhere.
// What a call saw of the answer, whatever its status: for diagnostics.
struct ApiAnswer {
  int status = 0;    // 0: no answer came
  std::string date;  // the Date header as sent, empty when missing
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientOptions opts = {});

  // See callApi. `answer`, when given, is filled as soon as an answer came.
  Error call(const Context& ctx, std::string_view method, std::string_view path,
             std::optional<std::string_view> body, std::string_view token, const ApiDestination& out = {},
             ApiAnswer* answer = nullptr);

  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
  HttpClient http_;
};

// The process-wide client for the build's API origin. It lives until the
// process ends, so late requests on other threads never see it destroyed.
ApiClient& sharedApiClient();

// Sends one request to the API: origin + path (which starts with "/" and may
// carry a query), the token as Authorization header and a JSON content type.
// Only a 200 answer succeeds; its body's first JSON value goes to `out` when
// one is given (an empty body then fails with "EOF"). Any other status fails
// with "unexpected status code: %d, with error %v". Transport errors come back
// as they are. Never retries. The request ends when ctx does (there is no
// other overall limit: a slow but healthy answer is never cut short).
Error callApi(const Context& ctx, std::string_view method, std::string_view path,
              std::optional<std::string_view> body, std::string_view token, const ApiDestination& out = {},
              ApiClient& client = sharedApiClient());

// One identifier made safe to stand as a single path segment: escaped as Go's
// url.PathEscape does, and "." / ".." as %2E / %2E%2E so that no server
// normalises them away. Ordinary identifiers come back unchanged.
std::string escapePathSegment(std::string_view s);

struct MQTT {
  std::string endpoint;
  std::string authorizerName;
  std::string newJobTopic;
  std::string checkJobsTopic;
};

struct Gateway {
  std::string workspaceID;
  std::string id;
  std::string name;
  MQTT mqtt;
};

// Registers with the API (GET /info?version=<build version>). A 200 answer of
// null gives no record and no error.
Result<std::optional<Gateway>> GetGateway(const Context& ctx, std::string_view token,
                                          ApiClient& client = sharedApiClient(), ApiAnswer* answer = nullptr);

}  // namespace velto::cloud
