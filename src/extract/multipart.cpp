/*
 * Sends a stream of unknown length to storage as a multipart upload. Upload obtains an upload ID,
 * then for each part fills the buffer, asks the API for a presigned URL, PUTs the bytes there and
 * records the ETag; the list of ETags finally completes the object. Parts go one after another
 * through a single buffer, which bounds the memory used. Once the upload ID exists, a failure
 * leads to an abort call before the error is returned.
 */
#include "extract/multipart.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "platform/pages.h"

namespace velto {
namespace {

// io.ReadFull over a ByteReader; the end of the stream is reported as eof
// (with or without bytes), every other failure as err.
struct Fill {
  std::size_t n = 0;
  bool eof = false;
  Error err;
};

// One read may return less than asked for, so reads repeat until the buffer is full or the stream
// stops. Bytes that arrive together with an error are counted before the error is looked at. For a
// buffer of 10, reads of 6 and 4 give n 10 with eof still false if the end was not yet reported;
// the next call then gives n 0 and eof.
Fill readFull(ByteReader& r, std::span<std::byte> buf) {
  Fill f;
  while (f.n < buf.size()) {
    ReadResult got = r.read(buf.subspan(f.n));
    f.n += got.n;
    if (got.err) {
      if (got.err.kind() == ErrorKind::EndOfStream) {
        f.eof = true;
      } else {
        f.err = std::move(got.err);
      }
      break;
    }
  }
  return f;
}

// The same error with every mention of the presigned URL cut down to its
// path: the signature must not reach a log or a failure reason.
Error withoutQuery(const Error& err, const std::string& url) {
  const std::string shortURL = redactURL(url);
  std::string text = err.message();
  // With nothing to cut, the original error goes back untouched.
  if (shortURL == url || text.find(url) == std::string::npos) return err;
  // The search resumes behind the inserted text, so the shortened URL is not scanned again and the
  // loop moves forward.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shortURL.size())) {
    text.replace(at, url.size(), shortURL);
  }
  // Only the text changes: a wrapped error keeps its cause and a plain one its kind.
  if (Error cause = err.cause()) return Error::wrapWithText(std::move(text), std::move(cause));
  return Error::make(std::move(text), err.kind());
}

// Also where size_t is narrower than the size (a 32-bit process).
Result<platform::PageBuffer> mapPartBuffer(std::int64_t size) {
  // In a 32-bit process 4294967296 bytes would be cut to 0 by the cast below.
  if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max()) {
    return errorf("cannot map {} bytes: larger than the address space", size);
  }
  return platform::PageBuffer::map(static_cast<std::size_t>(size));
}

// The job ID is escaped as one path segment; rest goes in as it is, so it must already be fit for
// a path.
std::string apiPath(std::string_view jobID, std::string_view rest) {
  return fmt::format("/jobs/{}/multipart/{}", cloud::escapePathSegment(jobID), rest);
}

}  // namespace

// Cuts at whichever of ? and # comes first: "/a/b?x=1#y" gives "/a/b". Text with neither comes
// back whole.
std::string redactURL(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

// The size grows by one multiple of first after each partsPerStep parts. With 1000 parts per step,
// part 1000 gives 999 / 1000 + 1 = 1 times first, part 1001 gives 2 times and part 3000 gives 3
// times. Part numbers and steps below 1 count as 1, which also rules out a division by zero.
std::int64_t partSizeFor(std::int64_t first, std::int32_t partNum, std::int32_t partsPerStep) {
  const std::int64_t times = (std::max(partNum, 1) - 1) / std::max(partsPerStep, 1) + 1;
  // Tested by division, since the product itself could overflow. The result is then capped at the
  // largest value.
  if (first > std::numeric_limits<std::int64_t>::max() / times) return std::numeric_limits<std::int64_t>::max();
  return first * times;
}

// api is borrowed, not owned, and must outlive the uploads made with it.
MultipartUploader NewMultipartUploader(std::string token, cloud::ApiClient* api) {
  MultipartUploader u;
  u.Token = std::move(token);
  u.HTTP = std::make_unique<cloud::HttpClient>(cloud::HttpClientOptions{.timeout = PartUploadTimeout});
  u.PartSize = static_cast<std::int64_t>(PartSize);
  u.MaxRetries = PartMaxRetries;
  u.Api = api;
  return u;
}

// Gives {"uploadId":"u","parts":[{"ETag":"e","PartNumber":1}]}. Parts are written in the order
// given; nothing is sorted here, and Upload collects them in ascending order.
std::string encodeCompletionRequest(std::string_view uploadID, const std::vector<UploadedPart>& parts) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("uploadId");
  w.str(uploadID);
  w.key("parts");
  w.beginArray();
  for (const UploadedPart& p : parts) {
    w.beginObject();
    w.key("ETag");
    w.str(p.ETag);
    w.key("PartNumber");
    w.int64(p.PartNumber);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return out;
}

// Returns the finished object's ETag. The reader is consumed in one pass, so a failed upload
// cannot be repeated from the same reader.
Result<std::string> MultipartUploader::Upload(const Context& ctx, std::string_view jobID, ByteReader& r) {
  if (!HTTP) HTTP = std::make_unique<cloud::HttpClient>(cloud::HttpClientOptions{.timeout = PartUploadTimeout});
  // The qualified name is needed because the member PartSize hides the constant.
  if (PartSize < static_cast<std::int64_t>(MinPartSize)) PartSize = static_cast<std::int64_t>(velto::PartSize);
  // Zero counts as unset, so it selects the default and not an upload without retries.
  if (MaxRetries == 0) MaxRetries = PartMaxRetries;
  if (PartsPerStep <= 0) PartsPerStep = PartsPerSizeStep;
  if (MaxParts <= 0) MaxParts = MaxUploadParts;

  log::printf("Starting multipart upload for job {} with part size {} bytes", jobID, PartSize);

  // A failure here returns directly: without an upload ID there is nothing to abort.
  auto uploadID = initMultipartUpload(ctx, jobID);
  if (!uploadID) return Error::wrap("failed to initialize multipart upload", uploadID.error());
  log::printf("Initialized multipart upload with ID: {}", *uploadID);

  // Every error exit below goes through fail, so that the parts already stored are not left behind
  // in an open upload. The abort's own result is dropped and the caller gets the first error.
  auto fail = [&](Error err) -> Error {
    // Also after ctx has ended (that is often why the upload failed), but
    // not for ever: best effort, the cause is what counts.
    auto [abortCtx, cancelAbort] = withTimeout(Context(), AbortUploadTimeout);
    (void)abortMultipartUpload(abortCtx, jobID, *uploadID);
    cancelAbort();
    return err;
  };

  // One part buffer at a time, mapped from the system and unmapped when the
  // upload ends, so that none of it stays with the C heap after the job. Only
  // the pages the stream fills are ever touched. It is replaced by a larger
  // one only when the stream reaches the parts of the next size.
  platform::PageBuffer buffer;
  // The part client's limit per request grows with the part.
  const std::chrono::milliseconds firstTimeout = HTTP->options().timeout;

  std::int32_t partNum = 1;
  std::int64_t totalBytes = 0;
  std::vector<UploadedPart> parts;

  for (;;) {
    // Past the limit the stream is read only to learn that more follows.
    const std::int64_t size = partSizeFor(PartSize, std::min(partNum, MaxParts), PartsPerStep);
    // True on the first pass, when nothing is mapped yet, and again at each change of part size.
    if (static_cast<std::uint64_t>(size) != buffer.size()) {
      // Mapping the larger buffer while the old one still stands would need address space for both
      // at once.
      buffer = platform::PageBuffer();  // the old one goes first
      auto bigger = mapPartBuffer(size);
      if (!bigger) {
        return fail(Error::wrap(fmt::format("cannot allocate a part buffer of {} bytes", size), bigger.error()));
      }
      buffer = std::move(*bigger);
      if (partNum > 1) {
        log::printf("Part size grows to {} bytes from part {}", size, partNum);
        if (firstTimeout.count() > 0) {
          cloud::HttpClientOptions opts = HTTP->options();
          // Scaled from the first limit, not the current one, so growth does not compound: parts
          // of 2 and 3 times PartSize get 2 and 3 times the first limit. A limit of 0 is left
          // alone.
          opts.timeout = firstTimeout * (size / PartSize);
          HTTP = std::make_unique<cloud::HttpClient>(opts);
        }
      }
    }
    // A part is sent only from a full buffer or at the stream's end, so only the last part can be
    // short.
    Fill f = readFull(r, buffer.bytes());
    if (f.err) return fail(Error::wrap("error reading data", f.err));
    // Reached when the stream is empty or ends exactly on a part boundary: after two full parts
    // the third fill gives 0 bytes, and no empty part is sent.
    if (f.n == 0) break;
    // Tested after the fill, so a result of exactly MaxParts parts passes. With a limit of 3, the
    // fourth fill fails the upload only if it brings bytes.
    if (partNum > MaxParts) {
      return fail(errorf("the result is larger than the storage accepts: more than {} parts ({} bytes uploaded)",
                         MaxParts, totalBytes));
    }

    // Requested once the part's bytes are ready, because a presigned URL is valid for a limited
    // time and a slow query may take long to fill a part.
    auto url = getPartURL(ctx, jobID, *uploadID, partNum);
    if (!url) return fail(Error::wrap(fmt::format("failed to get part URL for part {}", partNum), url.error()));
    // A view, not a copy: it holds through the retries because the buffer is refilled only on the
    // next pass.
    const std::string_view data(reinterpret_cast<const char*>(buffer.data()), f.n);
    auto etag = uploadPart(ctx, *url, data, partNum);
    if (!etag) return fail(Error::wrap(fmt::format("failed to upload part {}", partNum), etag.error()));

    parts.push_back({std::move(*etag), partNum});
    totalBytes += static_cast<std::int64_t>(f.n);
    log::printf("Uploaded part {} ({} bytes, total: {} bytes)", partNum, f.n, totalBytes);
    ++partNum;
    // The end came together with these bytes, so another fill is not needed.
    if (f.eof) break;
  }

  // An empty result still has to become an object, and completion needs a part to list, so a
  // single part 1 without bytes is sent.
  if (parts.empty()) {
    log::printf("No data to upload for job {}, creating empty file (0 bytes)", jobID);
    auto url = getPartURL(ctx, jobID, *uploadID, 1);
    if (!url) return fail(Error::wrap("failed to get part URL for empty result", url.error()));
    auto etag = uploadPart(ctx, *url, std::string_view(), 1);
    if (!etag) return fail(Error::wrap("failed to upload empty result", etag.error()));
    parts.push_back({std::move(*etag), 1});
    log::printf("Uploaded empty file (0 bytes) for job {}", jobID);
  }

  auto objectETag = completeMultipartUpload(ctx, jobID, *uploadID, parts);
  if (!objectETag) return fail(Error::wrap("failed to complete multipart upload", objectETag.error()));

  log::printf("Completed multipart upload for job {}, total bytes: {}, ETag: {}", jobID, totalBytes, *objectETag);
  return std::move(*objectETag);
}

Result<std::string> MultipartUploader::initMultipartUpload(const Context& ctx, std::string_view jobID) {
  std::string uploadID;
  std::string key;
  Error err = cloud::callApi(
      ctx, "POST", apiPath(jobID, "init"), std::nullopt, Token,
      [&](const json::Value& v) {
        json::Record rec("lib.initResp");
        rec.field("uploadId", uploadID).field("key", key);
        return rec.decode(v);
      },
      api());
  if (err) return err;
  return uploadID;
}

Result<std::string> MultipartUploader::getPartURL(const Context& ctx, std::string_view jobID,
                                                  std::string_view uploadID, std::int32_t partNum) {
  std::string url;
  const std::string path =
      fmt::format("/jobs/{}/multipart/{}/part/{}", cloud::escapePathSegment(jobID),
                  cloud::escapePathSegment(uploadID), partNum);
  Error err = cloud::callApi(
      ctx, "GET", path, std::nullopt, Token,
      [&](const json::Value& v) {
        json::Record rec("lib.partURLResp");
        rec.field("url", url);
        return rec.decode(v);
      },
      api());
  if (err) return err;
  return url;
}

// Tries up to MaxRetries + 1 times and treats a transport error and a status outside 200 to 299
// alike; only the last error is returned. Token is not sent, as the signature in the URL carries
// the permission.
Result<std::string> MultipartUploader::uploadPart(const Context& ctx, const std::string& presignedURL,
                                                  std::string_view data, std::int32_t partNum) {
  if (!HTTP) HTTP = std::make_unique<cloud::HttpClient>(cloud::HttpClientOptions{.timeout = PartUploadTimeout});
  Error last;
  for (int attempt = 0; attempt <= MaxRetries; ++attempt) {
    if (attempt > 0) {
      log::printf("Retrying upload for part {} (attempt {}/{})", partNum, attempt + 1, MaxRetries + 1);
      // The wait grows linearly: 1, 2 and 3 steps before the second, third and fourth attempt.
      std::this_thread::sleep_for(attempt * PartRetryDelayStep);
    }
    cloud::HttpRequest req;
    req.method = "PUT";
    req.url = presignedURL;
    req.body = data;  // sent from the part buffer as it is
    req.ctx = &ctx;
    // An error answer's body is of no use; it is not kept.
    req.onBody = [](const cloud::HttpResponse&, std::string_view) { return Error(); };

    auto resp = HTTP->send(req);
    if (!resp) {
      last = withoutQuery(resp.error(), presignedURL);
      continue;
    }
    if (resp->status >= 200 && resp->status < 300) return resp->header("ETag");
    last = errorf("PUT part {} failed with status: {}", partNum, resp->statusText);
  }
  return last;
}

Result<std::string> MultipartUploader::completeMultipartUpload(const Context& ctx, std::string_view jobID,
                                                               std::string_view uploadID,
                                                               const std::vector<UploadedPart>& parts) {
  const std::string body = encodeCompletionRequest(uploadID, parts);
  bool ok = false;
  std::string etag;
  std::string location;
  Error err = cloud::callApi(
      ctx, "POST", apiPath(jobID, "complete"), body, Token,
      [&](const json::Value& v) {
        json::Record rec("lib.completeResp");
        rec.field("ok", ok).field("etag", etag).field("location", location);
        return rec.decode(v);
      },
      api());
  if (err) return err;
  // A call without an error is not enough: ok starts as false, and the answer has to set it before
  // the object counts as complete.
  if (!ok) return Error::make("multipart upload completion failed");
  return etag;
}

// Upload calls this with a context of its own, not the job's, since a cancelled context would stop
// the clean-up as well.
Error MultipartUploader::abortMultipartUpload(const Context& ctx, std::string_view jobID, std::string_view uploadID) {
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("uploadId");
  w.str(uploadID);
  w.endObject();
  bool ok = false;
  Error err = cloud::callApi(
      ctx, "POST", apiPath(jobID, "abort"), body, Token,
      [&](const json::Value& v) {
        json::Record rec("lib.abortResp");
        rec.field("ok", ok);
        return rec.decode(v);
      },
      api());
  if (err) return err;
  if (!ok) return Error::make("failed to abort multipart upload");
  return {};
}

}  // namespace velto
