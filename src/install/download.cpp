// Downloads of release files: plain GETs without a time limit of their own
// (a stalled transfer ends at the HTTP client's stall limit, or with the
// update performer's overall limit), no credentials sent, redirects followed.
#include <curl/curl.h>

#include <optional>
#include <thread>

#include "cloud/http_client.h"
#include "core/log.h"
#include "core/strings.h"
#include "install/files.h"
#include "install/stream.h"
#include "platform/files.h"

namespace velto::install {
namespace {

// Requests in all, the first included, that a download makes before it stops
// following redirects (Go's default client's rule).
constexpr int kMaxRequests = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect resolved against the URL that answered it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return Error::make("out of memory");
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } freeU{u};
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, location.c_str(), 0);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return Error::make(fmt::format("failed to parse Location header \"{}\": {}", location,
                                                      curl_url_strerror(rc)));
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

Error download(cloud::HttpClient& client, const std::string& url, const std::string& destPath) {
  std::string current = url;
  for (int requests = 1;; ++requests) {
    std::optional<platform::File> file;
    Error bodyErr;
    cloud::HttpRequest req;
    req.url = current;
    req.onBody = [&](const cloud::HttpResponse& head, std::string_view chunk) -> Error {
      if (head.status != 200) return {};  // the text of an error or a redirect: not wanted
      if (!file) {
        auto f = platform::File::create(destPath, kCreatedFileMode);
        if (!f) return bodyErr = Error::wrap("failed to create file", f.error());
        file = std::move(*f);
      }
      if (Error e = file->write(chunk)) return bodyErr = std::move(e);
      return {};
    };
    auto resp = client.send(req);
    if (!resp) {
      if (bodyErr) return bodyErr;  // the partial file stays
      return Error::wrap("failed to download", resp.error());
    }
    if (const std::string location = resp->header("Location"); isRedirect(resp->status) && !location.empty()) {
      if (requests == kMaxRequests) {
        return Error::make(fmt::format("failed to download: Get \"{}\": stopped after {} redirects", location,
                                       kMaxRequests));
      }
      auto next = resolveLocation(current, location);
      if (!next) {
        return Error::wrap("failed to download", Error::make(fmt::format("Get \"{}\": {}", current,
                                                                        next.error().message())));
      }
      current = std::move(*next);
      continue;
    }
    if (resp->status != 200) return errorf("download failed with status: {}", resp->status);
    if (!file) {  // an empty body
      auto f = platform::File::create(destPath, kCreatedFileMode);
      if (!f) return Error::wrap("failed to create file", f.error());
      file = std::move(*f);
    }
    file->close();
    return {};
  }
}

}  // namespace

Error downloadFile(const std::string& url, const std::string& destPath) {
  cloud::HttpClient client;
  return download(client, url, destPath);
}

Error downloadWithVerification(const std::string& url, const std::string& destPath, const std::string& expectedHash,
                               const DownloadOptions& opts) {
  if (expectedHash.empty()) return Error::make("refusing to download without an expected SHA-256 digest");
  const std::string tmpPath = destPath + ".tmp";
  cloud::HttpClient client;
  Error last;
  for (int attempt = 1; attempt <= opts.attempts; ++attempt) {
    if (attempt > 1) {
      log::printf("Retrying download (attempt {}/{})...", attempt, opts.attempts);
      std::this_thread::sleep_for(opts.retryDelay);
    }
    // A failed transfer leaves its partial file; the next attempt truncates it.
    if (Error e = download(client, url, tmpPath)) {
      last = std::move(e);
      continue;
    }
    if (Error e = verifyFileHash(tmpPath, expectedHash)) {
      (void)platform::removeFile(tmpPath);
      last = std::move(e);
      continue;
    }
    if (Error e = platform::replaceFile(tmpPath, destPath)) {
      (void)platform::removeFile(tmpPath);
      last = std::move(e);
      continue;
    }
    return {};
  }
  return Error::wrapWithText(fmt::format("download failed after {} retries: {}", opts.attempts, last.message()), last);
}

}  // namespace velto::install
