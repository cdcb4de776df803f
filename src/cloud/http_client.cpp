/*
 * Performs blocking HTTP requests over a pool of libcurl easy handles and reports failures in the
 * wording of Go's HTTP client. HttpClient::send borrows a handle, sets every option afresh, runs
 * the transfer and gives the handle back, whose open connections then serve a later request.
 * During the transfer libcurl calls onHeader, onWrite and onProgress on the sending thread; they
 * share one Transfer, which send reads afterwards to decide what the outcome was. The mutex guards
 * only the list of idle handles, so several threads can send through one client at once.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/callback_guard.h"
#include "core/strings.h"
#include "platform/env.h"
#include "platform/proxy.h"

namespace velto::cloud {
namespace {

// curl_global_init must have finished before other libcurl calls; call_once makes clients
// constructed at the same time wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envOrEmpty(const char* name) { return platform::getEnv(name).value_or(std::string()); }

// Owns the list for the length of a request: libcurl does not copy it, so it must outlive the
// transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list as it was. Assigning
    // straight to list would lose the lines already added.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Per-request state shared with the curl callbacks.
struct Transfer {
  // Borrowed from the caller of send, who is blocked for as long as the callbacks can run.
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  // Only chooses the wording of a timeout error: waiting for headers or reading the body.
  bool headersDone = false;
  // The error onBody returned, kept here because a callback can tell libcurl no more than that it
  // failed.
  Error callbackError;
  Error callbackFault;  // an exception a callback caught
};

// Splits a status line into code and text as Go does ("HTTP/1.1 200 OK" ->
// 200, "200 OK"); HTTP/2 and terse servers send no reason phrase, which is then
// filled in from the code.
void parseStatusLine(std::string_view line, HttpResponse& resp) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A line without a space gives an empty status, and so code 0 and an empty text.
  const auto sp = line.find(' ');
  std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  int code = 0;
  std::size_t i = 0;
  // At most three digits are taken: "404 Not Found" goes 4, 40, 404 and leaves i at 3, just before
  // the reason phrase.
  for (; i < status.size() && i < 3 && std::isdigit(static_cast<unsigned char>(status[i])); ++i) {
    code = code * 10 + (status[i] - '0');
  }
  resp.status = code;
  // "HTTP/2 200" has nothing after the digits and becomes "200 OK"; a code that statusText does
  // not know keeps its digits alone.
  if (trimSpace(status.substr(i)).empty()) {
    const std::string_view text = statusText(code);
    resp.statusText = text.empty() ? std::string(status.substr(0, i)) : fmt::format("{} {}", code, text);
  } else {
    resp.statusText = std::string(status);
  }
}

// The callbacks' bodies run under guardCallback: an exception ends the
// transfer with an error instead of unwinding through libcurl.
template <typename R, typename F>
R guardTransfer(std::string_view name, Transfer* t, R failValue, F&& fn) noexcept {
  return guardCallback(name, failValue, std::forward<F>(fn), [&](const std::string& what) {
    // The first fault is kept; a later one would only hide the cause.
    if (!t->callbackFault) t->callbackFault = Error::make(fmt::format("{}: {}", name, what));
  });
}

// Called by libcurl once for each header line, the status line and the closing blank line
// included. Any return value other than size * n ends the transfer, which is why 0 serves as the
// fail value.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guardTransfer("curl header callback", t, size_t{0}, [&] {
    const std::string_view line(data, size * n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new response (after a 100 Continue, say) starts over.
      t->resp = HttpResponse{};
      t->headersDone = false;
      parseStatusLine(line, t->resp);
    } else if (line == "\r\n" || line == "\n") {
      t->headersDone = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = trimSpace(line.substr(colon + 1));
      t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  });
}

// Hands the body on piece by piece. With an onBody the response's own body stays empty, and the
// status and headers are already in t->resp, so the receiver can decide by them. Without one the
// body is gathered in memory with no limit here.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guardTransfer("curl write callback", t, size_t{0}, [&] {
    const std::string_view chunk(data, size * n);
    if (t->req->onBody) {
      Error err = t->req->onBody(t->resp, chunk);
      if (err) {
        t->callbackError = std::move(err);
        return size_t{0};  // ends the transfer
      }
    } else {
      t->resp.body.append(chunk);
    }
    return chunk.size();
  });
}

// The way a context's end reaches a running transfer: a return value other than 0 makes libcurl
// abort. An exception counts as a request to abort too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return guardTransfer("curl progress callback", t, 1, [&] { return t->req->ctx && t->req->ctx->done() ? 1 : 0; });
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    // The size check comes first because it makes h[name.size()] a valid index. The separator must
    // follow at once, so "Content-Type-X: a" does not count as Content-Type; ';' is curl's form
    // for a header sent empty.
    return h.size() > name.size() && equalFoldAscii(std::string_view(h).substr(0, name.size()), name) &&
           (h[name.size()] == ':' || h[name.size()] == ';');
  });
}

}  // namespace

// Ignores case and returns the first match when a header is repeated. A missing header and an
// empty one look the same.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

// libcurl hands dates over as time_t: 32 bits would end them in 2038 (the
// Windows builds define __MINGW_USE_VC2005_COMPAT, also for libcurl).
static_assert(sizeof(time_t) == 8, "HTTP dates need a 64-bit time_t");

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  const std::string s(trimSpace(text));
  if (s.empty()) return std::nullopt;
  // curl_getdate reports failure as -1, so the second before the epoch cannot be told from an
  // unreadable date.
  const time_t t = curl_getdate(s.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// "GET" becomes "Get", the form in which Go's errors name the operation.
std::string methodOp(std::string_view method) {
  std::string op = toLowerAscii(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The certificate locations are read from the environment once, here; a later change of the
// variables does not reach this client. An unset variable and an empty one both leave libcurl's
// default in place.
HttpClient::HttpClient(HttpClientOptions opts)
    : opts_(opts), caFile_(envOrEmpty("SSL_CERT_FILE")), caPath_(envOrEmpty("SSL_CERT_DIR")) {
  globalInit();
}

// Closes the idle handles only. No send may still be running, as its handle would come back to a
// pool that is gone.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connections are the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  // Made outside the lock, so other threads need not wait for it. May be null, which send checks.
  return curl_easy_init();
}

void HttpClient::release(void* handle) {
  std::lock_guard lock(mu_);
  // Limits the handles kept, not the requests running at once: a surplus handle is closed here
  // together with its connections.
  if (idle_.size() < opts_.maxIdleHandles) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

// Any HTTP status counts as success here, 404 and 500 included; judging it is up to the caller. An
// error means that no complete answer came, or that a callback refused it.
Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  const std::string op = methodOp(req.method);
  auto fail = [&](std::string_view why) { return Error::make(fmt::format("{} \"{}\": {}", op, req.url, why)); };
  // Keeps the cause inside the new error, where fail has only a text to give.
  auto failWith = [&](Error cause) {
    std::string text = fmt::format("{} \"{}\": {}", op, req.url, cause.message());
    return Error::wrapWithText(std::move(text), std::move(cause));
  };

  if (req.ctx && req.ctx->done()) return failWith(req.ctx->err());

  // The shorter of the client's limit and the context's deadline. curl takes
  // a long, which has 32 bits on Windows: a far deadline is clamped.
  std::int64_t timeoutMs = opts_.timeout.count();
  bool ctxLimits = false;
  if (req.ctx) {
    if (auto dl = req.ctx->deadline()) {
      // Rounded up, and raised to at least 1 below, because libcurl takes 0 as no limit at all.
      // With 0.4 ms left the limit is 1 ms; a deadline passed since the check above gives 1 as
      // well.
      const std::int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      const std::int64_t ms = std::max<std::int64_t>(left, 1);
      // 0 means that the client sets no limit of its own. With a client limit of 30000 ms, a
      // deadline 5000 ms away wins and one 60000 ms away changes nothing.
      if (timeoutMs == 0 || ms < timeoutMs) {
        timeoutMs = ms;
        ctxLimits = true;
      }
    }
  }
  timeoutMs = std::min<std::int64_t>(timeoutMs, std::numeric_limits<long>::max());

  CURL* h = static_cast<CURL*>(acquire());
  if (!h) return fail("cannot create a curl handle");
  // Back to the pool whichever way we leave; reset keeps its connections.
  struct Releaser {
    HttpClient* c;
    CURL* h;
    ~Releaser() { c->release(h); }
  } releaser{this, h};
  // Clears what the previous request set: its method, body or timeout would otherwise carry over
  // into this one.
  curl_easy_reset(h);

  HeaderList headers;
  for (const auto& line : req.headers) {
    if (!headers.add(line)) return fail("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no form content type that curl
  // would add to a body on its own.
  if (!headers.add("Expect:")) return fail("out of memory");
  if (!hasHeader(req.headers, "Content-Type") && !headers.add("Content-Type:")) return fail("out of memory");

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // A URL of another scheme, such as file:, fails. Redirects are not followed, as that option
  // stays at its default, so a 3xx answer comes back as it is.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Requests run on several threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  // Ends a transfer that stays below 1 byte per second for the whole stall time. A slow transfer
  // that keeps moving goes on.
  if (opts_.stallTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.stallTimeout.count()));
  }
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  if (opts_.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::int64_t>(opts_.connectTimeout.count(),
                                                              std::numeric_limits<long>::max())));
  }
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  if (!caPath_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caPath_.c_str());
  // The proxy decision the broker connection takes too, not libcurl's own
  // reading of the environment: "" is a direct connection, and an empty
  // NOPROXY keeps libcurl from consulting no_proxy again.
  const std::optional<std::string> proxy = platform::proxyForUrl(req.url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  // A POST, PUT or PATCH without a body is sent as one with an empty body, so it still carries a
  // length of 0.
  const bool sendsBody = req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sendsBody) {
    const std::string_view body = req.body.value_or(std::string_view());
    // The size has to be given: the body is a view without a terminating zero, and libcurl would
    // otherwise measure it with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl does not copy the body, so the caller's buffer must last until the transfer ends. An
    // empty view may hold a null pointer, which would make libcurl ask its read callback for data;
    // hence the "".
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // POSTFIELDS has made this a POST; only the verb is replaced, and the body is sent the same
    // way.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and without them a cancelled context would go unnoticed
  // until the transfer ended by itself.
  if (req.ctx) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  const auto startedAt = Clock::now();
  // Blocks until the transfer is over; the callbacks run inside this call.
  const CURLcode rc = curl_easy_perform(h);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // The order of these checks matters. An exception or an error from a callback shows up in rc
  // only as a general write or abort code, so the stored cause has to be looked at before curl's
  // own text.
  if (t.callbackFault) return failWith(t.callbackFault);
  if (rc == CURLE_OK) return std::move(t.resp);
  // Returned as it is, without the method and URL in front: onBody words its own errors.
  if (t.callbackError) return t.callbackError;
  // A cancelled transfer ends with curl's "aborted by callback"; the context's own error tells
  // why.
  if (req.ctx && req.ctx->done()) return failWith(req.ctx->err());
  // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
  // the code has to do.
  const std::string_view why = errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(rc));
  // curl reports the overall limit, the connect limit and the stall check
  // with one code; only the overall limit has run its full time.
  const bool overall = timeoutMs > 0 && Clock::now() - startedAt >= std::chrono::milliseconds(timeoutMs);
  // With an overall limit of 30000 ms, a connect limit that strikes after 10000 ms is not overall,
  // and falls through to curl's own message below.
  if (rc == CURLE_OPERATION_TIMEDOUT && overall) {
    // Curl's timer can run out before the context was seen as done above; the caller gets the
    // deadline error either way.
    if (ctxLimits) return failWith(deadlineExceededError());
    return Error::make(
        fmt::format("{} \"{}\": context deadline exceeded ({})", op, req.url,
                    t.headersDone ? "Client.Timeout or context cancellation while reading body"
                                  : "Client.Timeout exceeded while awaiting headers"),
        ErrorKind::DeadlineExceeded);
  }
  std::string text(why);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fail(text);
}

// The views point to string literals and stay valid for good. An unlisted code gives an empty
// view, which parseStatusLine checks for.
std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace velto::cloud
