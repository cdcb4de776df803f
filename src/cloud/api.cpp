/*
 * Turns one API request into an HTTP exchange and its answer into a decoded value or an error.
 * Requests end up in ApiClient::call, which builds the headers, collects the body within a size
 * limit and lets only status 200 through to the caller's destination. GetGateway is such a caller:
 * its destination decodes the registration record. The connection pool inside the client is the
 * state that calls share; what belongs to one answer lives on the stack of its call.
 */
#include "cloud/api.h"

#include <utility>

#include "core/build_info.h"
#include "core/gotext.h"
#include "core/log.h"

namespace velto::cloud {
namespace {

// Control bytes would let a value end its header line and start another.
bool validHeaderValue(std::string_view v) {
  // Tab and bytes from 0x80 up pass; a token such as "a\r\nb" fails at the \r (0x0d).
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

ApiClient::ApiClient(ApiClientOptions opts)
    : origin_(opts.origin.empty() ? std::string(build::ApiOrigin) : std::move(opts.origin)),
      http_(HttpClientOptions{.stallTimeout = opts.stallTimeout, .connectTimeout = opts.connectTimeout}) {}

Error ApiClient::call(const Context& ctx, std::string_view method, std::string_view path,
                      std::optional<std::string_view> body, std::string_view token, const ApiDestination& out,
                      ApiAnswer* answer) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = origin_ + std::string(path);
  // Checked before anything is sent; the message names the header but leaves the token out of
  // logs.
  if (!validHeaderValue(token)) {
    return errorf("{} \"{}\": invalid header field value for \"Authorization\"", methodOp(method), req.url);
  }
  // curl drops a header given with an empty value; "Name;" sends it empty.
  req.headers.push_back(token.empty() ? std::string("Authorization;") : "Authorization: " + std::string(token));
  req.headers.emplace_back("Content-Type: application/json");
  req.body = body;
  req.ctx = &ctx;

  // A 200 answer nobody wants is let through unread.
  std::string collected;
  // An empty std::function means that the caller only cares whether the call succeeded.
  const bool wanted = static_cast<bool>(out);
  req.onBody = [&](const HttpResponse& head, std::string_view chunk) -> Error {
    if (head.status == 200 && !wanted) return {};
    // Written as a subtraction so that it cannot wrap: collected never grows past the limit. With
    // 16777000 of the 16777216 bytes held, a chunk of 216 still fits and one of 217 fails the
    // call.
    if (chunk.size() > MaxAPIResponseSize - collected.size()) {
      return errorf("{} \"{}\": response body larger than {} bytes", methodOp(method), req.url, MaxAPIResponseSize);
    }
    collected.append(chunk);
    return {};
  };

  auto sent = http_.send(req);
  if (!sent) return sent.error();
  const HttpResponse& resp = *sent;
  // Filled before the status is judged, so a caller sees the status and date of a refused request
  // too.
  if (answer) *answer = ApiAnswer{resp.status, resp.header("Date")};
  log::printf("API response {} {} for {} {}", resp.status, resp.statusText, method, req.url);

  if (resp.status == 200) {
    if (!wanted) return {};
    auto doc = json::parse(collected, json::Mode::FirstValue);
    if (!doc) return doc.error();
    return out(doc->root());
  }
  // The status is the error that counts: a body that is not JSON, an HTML page from a proxy say,
  // is shown as "map[]" and its parse error is dropped.
  auto doc = json::parse(collected, json::Mode::FirstValue);
  const std::string details = doc ? gotext::formatObject(doc->root()) : std::string("map[]");
  return errorf("unexpected status code: {}, with error {}", resp.status, details);
}

ApiClient& sharedApiClient() {
  static ApiClient* client = new ApiClient();  // never destroyed: see the header
  return *client;
}

Error callApi(const Context& ctx, std::string_view method, std::string_view path,
              std::optional<std::string_view> body, std::string_view token, const ApiDestination& out,
              ApiClient& client) {
  return client.call(ctx, method, path, body, token, out);
}

std::string escapePathSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, not characters: "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter becomes two
  // escapes.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
                      c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2f, which gives '2' and then 'F'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

Result<std::optional<Gateway>> GetGateway(const Context& ctx, std::string_view token, ApiClient& client,
                                          ApiAnswer* answer) {
  std::optional<Gateway> result;
  const std::string path = fmt::format("/info?version={}", build::Version);
  Error err = client.call(
      ctx, "GET", path, std::nullopt, token,
      [&](const json::Value& v) -> Error {
        // Leaves result empty, which the caller must tell apart from an error.
        if (v.isNull()) return {};
        Gateway gw;
        json::Record mqtt("lib.MQTT");
        mqtt.field("endpoint", gw.mqtt.endpoint)
            .field("authorizerName", gw.mqtt.authorizerName)
            .field("newJobTopic", gw.mqtt.newJobTopic)
            .field("checkJobsTopic", gw.mqtt.checkJobsTopic);
        json::Record rec("lib.Gateway");
        // The broker settings have no key of their own: the field's name,
        // in any casing.
        rec.field("workspaceId", gw.workspaceID).field("id", gw.id).field("name", gw.name).field("MQTT", mqtt);
        // Decoded into a local first, so a record that fails halfway never reaches result.
        if (Error e = rec.decode(v)) return e;
        result = std::move(gw);
        return {};
      },
      answer);
  if (err) return err;
  return result;
}

}  // namespace velto::cloud
