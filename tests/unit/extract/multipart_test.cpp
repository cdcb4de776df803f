/*
 * Drives the multipart uploader with in-memory streams against a development cloud that records
 * each request. An upload is opened, the stream is cut into parts, each part is sent by PUT to a
 * URL obtained for it, and the upload is then completed, or aborted if a step after the opening
 * fails. The tests compare the recorded requests, the stored object, the log lines and the
 * returned ETag or error. The cloud is shared, so it is reset before each test and between cases
 * that read its records. Part sizing, completion encoding and URL redaction are also tested
 * directly.
 */
#include "extract/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cloud/devcloud_fixture.h"

namespace velto {
namespace {

using Json = nlohmann::json;
using testing::DevCloud;
using testing::LogCapture;

constexpr std::int64_t MiB = 1024 * 1024;

// A stream over a string, handed out in reads of at most `chunk` bytes, that
// may fail instead of ending.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 64 * 1024, Error failure = {})
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}

  // The end, or the failure, comes in a call of its own with 0 bytes, after the last data. With 10
  // bytes and a chunk of 4, reads give 4, 4 and 2 bytes, then 0 with eofError().
  ReadResult read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return {0, failure_ ? failure_ : eofError()};
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t chunk_;
  Error failure_;
  std::size_t pos_ = 0;
};

// Bytes that differ from part to part, so a misplaced part shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The xorshift state must start nonzero, since zero would yield nothing but zeros. The start is
  // fixed, so calls with the same length return the same bytes.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class Multipart : public ::testing::Test {
 protected:
  void SetUp() override { cloud().reset(); }

  static DevCloud& cloud() { return DevCloud::instance(); }

  // The uploader is given a pointer to api_, so it must not be used after the fixture is gone.
  // Tests that need other limits set them on the returned object.
  MultipartUploader uploader() { return NewMultipartUploader(DevCloud::Token, &api_); }

  static Json requests(const std::string& method, const std::string& pathGlob) {
    return cloud().requests("?method=" + method + "&path=" + pathGlob);
  }
  static Json storagePuts() { return requests("PUT", "/storage/*"); }
  static Json aborts() { return requests("POST", "/jobs/*/multipart/abort"); }
  static Json completions() { return requests("POST", "/jobs/*/multipart/complete"); }

  static std::string header(const Json& req, const std::string& name) {
    for (const auto& h : req.at("headers")) {
      if (equalFold(h[0].get<std::string>(), name)) return h[1].get<std::string>();
    }
    return "<none>";
  }
  static bool equalFold(std::string a, std::string b) {
    std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    return a == b;
  }

  static bool hasLine(const LogCapture& log, const std::string& line) {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  cloud::ApiClient api_{cloud::ApiClientOptions{cloud().httpOrigin()}};
};

// The stream ends at once, but the upload still sends one part: a PUT with length 0, listed as
// part 1 at completion. An empty result thus becomes an object of size 0.
TEST_F(Multipart, EmptyStreamUploadsOneEmptyPart) {
  LogCapture log;
  StringReader r("");
  auto u = uploader();
  auto etag = u.Upload(Context(), "job-1", r);
  ASSERT_TRUE(etag.ok()) << etag.error().message();

  const Json puts = storagePuts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(header(puts[0], "Content-Length"), "0");
  const Json done = completions();
  ASSERT_EQ(done.size(), 1u);
  const Json body = Json::parse(done[0]["body"].get<std::string>());
  ASSERT_EQ(body["parts"].size(), 1u);
  EXPECT_EQ(body["parts"][0]["PartNumber"], 1);

  const Json up = cloud().uploads().at(0);
  EXPECT_EQ(up["state"], "completed");
  EXPECT_EQ(up["size"], 0);
  EXPECT_EQ(*etag, up["etag"].get<std::string>());
  EXPECT_TRUE(hasLine(log, "No data to upload for job job-1, creating empty file (0 bytes)")) << log.all();
  EXPECT_TRUE(hasLine(log, "Uploaded empty file (0 bytes) for job job-1")) << log.all();
  EXPECT_TRUE(hasLine(log, "Completed multipart upload for job job-1, total bytes: 0, ETag: " + *etag)) << log.all();
}

TEST_F(Multipart, PartsAreCutAtThePartSize) {
  struct Case {
    std::int64_t partSize;  // as configured
    std::size_t length;
    std::vector<std::int64_t> parts;
  };
  // A length equal to the part size gives one part and no empty one after it; one byte more adds a
  // part of 1 byte. A configured 4 MiB is replaced by 8 MiB, so 6 MiB fit in one part, while 5 MiB
  // is accepted and cuts them into 5 and 1.
  const Case cases[] = {
      {8 * MiB, 8 * MiB, {8 * MiB}},
      {8 * MiB, 8 * MiB + 1, {8 * MiB, 1}},
      {4 * MiB, 6 * MiB, {6 * MiB}},  // below the minimum: 8 MiB
      {5 * MiB, 6 * MiB, {5 * MiB, 1 * MiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "part size " << c.partSize << ", length " << c.length);
    cloud().reset();
    LogCapture log;
    const std::string data = pattern(c.length);
    // Reads of odd sizes, so that parts are filled from several reads.
    StringReader r(data, 100003);
    MultipartUploader u;
    u.Token = DevCloud::Token;
    u.Api = &api_;
    u.PartSize = c.partSize;
    auto etag = u.Upload(Context(), "job-1", r);
    ASSERT_TRUE(etag.ok()) << etag.error().message();

    const std::int64_t effective = c.partSize < 5 * MiB ? 8 * MiB : c.partSize;
    EXPECT_TRUE(hasLine(log, "Starting multipart upload for job job-1 with part size " + std::to_string(effective) +
                                 " bytes"))
        << log.all();
    std::vector<std::int64_t> sizes;
    for (const auto& p : storagePuts()) {
      sizes.push_back(p["body_size"].get<std::int64_t>());
      EXPECT_EQ(header(p, "Content-Length"), std::to_string(sizes.back()));
      // The presigned URL is all the storage needs: no token, no type.
      EXPECT_EQ(header(p, "Authorization"), "<none>");
      EXPECT_EQ(header(p, "Content-Type"), "<none>");
      // libcurl would otherwise wait for a 100 Continue before each body
      // over 1 MiB.
      EXPECT_EQ(header(p, "Expect"), "<none>");
    }
    EXPECT_EQ(sizes, c.parts);
    const Json up = cloud().uploads().at(0);
    EXPECT_EQ(up["state"], "completed");
    EXPECT_EQ(testing::readFile(up["object"].get<std::string>()), data);
    const std::string total = std::to_string(c.length);
    // The last part's line carries the running total: for 8 MiB + 1 it reads "Uploaded part 2 (1
    // bytes, total: 8388609 bytes)".
    EXPECT_TRUE(hasLine(log, "Uploaded part " + std::to_string(c.parts.size()) + " (" +
                                 std::to_string(c.parts.back()) + " bytes, total: " + total + " bytes)"))
        << log.all();
  }
}

TEST(PartSizeFor, GrowsByTheFirstSizeAfterEveryStep) {
  struct Case {
    std::int64_t first;
    std::int32_t partNum, perStep;
    std::int64_t want;
  };
  // The expected size is first * (1 + (partNum - 1) / perStep) in whole numbers: part 1000 gives
  // 999 / 1000 = 0 and stays at 8 MiB, part 1001 gives 1 and doubles to 16 MiB. The last case
  // would be 5 * 2^62, more than 64 bits hold, and is capped at the largest value.
  const Case cases[] = {
      {8 * MiB, 1, 1000, 8 * MiB},       {8 * MiB, 1000, 1000, 8 * MiB},   {8 * MiB, 1001, 1000, 16 * MiB},
      {8 * MiB, 2000, 1000, 16 * MiB},   {8 * MiB, 2001, 1000, 24 * MiB},  {8 * MiB, 9001, 1000, 80 * MiB},
      {8 * MiB, 10000, 1000, 80 * MiB},  {5 * MiB, 2, 2, 5 * MiB},         {5 * MiB, 3, 2, 10 * MiB},
      {5 * MiB, 5, 2, 15 * MiB},         {std::int64_t{1} << 62, 5, 1, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(partSizeFor(c.first, c.partNum, c.perStep), c.want)
        << c.first << " part " << c.partNum << " per step " << c.perStep;
  }
  // What the storage's 10,000 parts hold with the defaults: far beyond the
  // 78 GiB of 8 MiB parts.
  std::int64_t total = 0;
  for (std::int32_t n = 1; n <= MaxUploadParts; ++n) {
    total += partSizeFor(static_cast<std::int64_t>(PartSize), n, PartsPerSizeStep);
  }
  // Ten steps of 1000 parts, at 8, 16 and so on up to 80 MiB: 1000 * 8 * (1 + 2 + ... + 10) =
  // 440000 MiB.
  EXPECT_EQ(total, 440000 * MiB);
}

// Small steps and a small part limit stand in for the real thousands.
TEST_F(Multipart, PartsGrowAfterEveryStepUpToTheStoragesLimit) {
  {
    LogCapture log;
    const std::string data = pattern(30 * MiB + 3);
    StringReader r(data, 1000003);
    auto u = uploader();
    u.PartSize = 5 * MiB;
    // Two parts per step from 5 MiB give parts of 5, 5, 10, 10 and 15 MiB, so the five allowed
    // hold 45 MiB. The data fills the first four with 30 MiB and leaves 3 bytes for the fifth.
    u.PartsPerStep = 2;
    u.MaxParts = 5;
    auto etag = u.Upload(Context(), "job-1", r);
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    std::vector<std::int64_t> sizes;
    for (const auto& p : storagePuts()) sizes.push_back(p["body_size"].get<std::int64_t>());
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{5 * MiB, 5 * MiB, 10 * MiB, 10 * MiB, 3}));
    const Json up = cloud().uploads().at(0);
    EXPECT_EQ(up["state"], "completed");
    EXPECT_EQ(testing::readFile(up["object"].get<std::string>()), data);
    EXPECT_TRUE(hasLine(log, "Part size grows to " + std::to_string(10 * MiB) + " bytes from part 3")) << log.all();
    // Growth is logged for the capacity of part 5, even though just 3 bytes end up in it.
    EXPECT_TRUE(hasLine(log, "Part size grows to " + std::to_string(15 * MiB) + " bytes from part 5")) << log.all();
    // A part three times as large may take three times as long.
    EXPECT_EQ(u.HTTP->options().timeout, 3 * PartUploadTimeout);
  }
  {
    // One byte more than the five parts hold.
    cloud().reset();
    // The fifth part is full at 45 MiB and the stream has one byte left. The upload must then fail
    // instead of cutting the result short, and the parts already stored are given up by the abort.
    StringReader r(pattern(45 * MiB + 1), 1000003);
    auto u = uploader();
    u.PartSize = 5 * MiB;
    u.PartsPerStep = 2;
    u.MaxParts = 5;
    auto etag = u.Upload(Context(), "job-1", r);
    ASSERT_FALSE(etag.ok());
    EXPECT_EQ(etag.error().message(),
              "the result is larger than the storage accepts: more than 5 parts (" + std::to_string(45 * MiB) +
                  " bytes uploaded)");
    EXPECT_EQ(storagePuts().size(), 5u);
    EXPECT_EQ(aborts().size(), 1u);
    EXPECT_EQ(cloud().uploads().at(0)["state"], "aborted");
  }
}

TEST_F(Multipart, FailedPutIsRetriedAfterGrowingPauses) {
  // The fault applies to two requests, so the third and last allowed attempt succeeds.
  cloud().addFault({{"method", "PUT"}, {"path", "/storage/*"}, {"status", 500}, {"times", 2}});
  LogCapture log;
  StringReader r("row\n");
  auto u = uploader();
  auto etag = u.Upload(Context(), "job-1", r);
  ASSERT_TRUE(etag.ok()) << etag.error().message();

  const Json puts = storagePuts();
  ASSERT_EQ(puts.size(), 3u);
  // The minimum pause doubles from 0.3 to 0.6 seconds. Just lower bounds are checked, since a busy
  // machine may take longer.
  EXPECT_GE(puts[1]["time"].get<double>() - puts[0]["time"].get<double>(), 0.3);
  EXPECT_GE(puts[2]["time"].get<double>() - puts[1]["time"].get<double>(), 0.6);
  EXPECT_TRUE(hasLine(log, "Retrying upload for part 1 (attempt 2/3)")) << log.all();
  EXPECT_TRUE(hasLine(log, "Retrying upload for part 1 (attempt 3/3)")) << log.all();
  EXPECT_EQ(cloud().uploads().at(0)["state"], "completed");
  EXPECT_TRUE(aborts().empty());
}

TEST_F(Multipart, FailuresAbortOnceTheUploadIsOpen) {
  struct Case {
    const char* name;
    Json faults;
    std::string data;
    Error readFailure;
    std::string want;
    bool aborted;
  };
  const Json apiDown = {{"status", 503}, {"json", {{"error", "down"}}}};
  // Takes base by value, so apiDown can serve several cases, each with its own method and path.
  auto fault = [](Json base, const char* method, const char* path) {
    base["method"] = method;
    base["path"] = path;
    return base;
  };
  // A refused init leaves nothing to abort; each later failure must send exactly one abort. An
  // empty result goes through part 1 too but has its own error texts. A completion answered with
  // status 200 and ok false still counts as failed.
  const Case cases[] = {
      {"init refused", {fault(apiDown, "POST", "/jobs/*/multipart/init")}, "x", {},
       "failed to initialize multipart upload: unexpected status code: 503, with error map[error:down]", false},
      {"stream fails", Json::array(), "partial", Error::make("boom"), "error reading data: boom", true},
      {"part URL refused", {fault(apiDown, "GET", "/jobs/*/multipart/*/part/1")}, "x", {},
       "failed to get part URL for part 1: unexpected status code: 503, with error map[error:down]", true},
      {"PUT refused on every attempt", {fault({{"status", 403}}, "PUT", "/storage/*")}, "x", {},
       "failed to upload part 1: PUT part 1 failed with status: 403 Forbidden", true},
      {"empty result: part URL refused", {fault(apiDown, "GET", "/jobs/*/multipart/*/part/1")}, "", {},
       "failed to get part URL for empty result: unexpected status code: 503, with error map[error:down]", true},
      {"empty result: PUT refused", {fault({{"status", 403}}, "PUT", "/storage/*")}, "", {},
       "failed to upload empty result: PUT part 1 failed with status: 403 Forbidden", true},
      {"completion refused", {fault(apiDown, "POST", "/jobs/*/multipart/complete")}, "x", {},
       "failed to complete multipart upload: unexpected status code: 503, with error map[error:down]", true},
      {"completion not ok", {fault({{"status", 200}, {"json", {{"ok", false}}}}, "POST", "/jobs/*/multipart/complete")},
       "x", {}, "failed to complete multipart upload: multipart upload completion failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    if (!c.faults.empty()) cloud().addFault(c.faults);
    // A chunk of 4 splits "partial" into reads of 4 and 3 bytes before the failure; the bytes
    // already read must not turn it into a shorter success.
    StringReader r(c.data, 4, c.readFailure);
    auto u = uploader();
    auto etag = u.Upload(Context(), "job-1", r);
    ASSERT_FALSE(etag.ok());
    EXPECT_EQ(etag.error().message(), c.want);

    const Json ab = aborts();
    ASSERT_EQ(ab.size(), c.aborted ? 1u : 0u);
    if (c.aborted) {
      const Json up = cloud().uploads().at(0);
      EXPECT_EQ(Json::parse(ab[0]["body"].get<std::string>()), Json({{"uploadId", up["uploadId"]}}));
      EXPECT_EQ(up["state"], "aborted");
    }
  }
}

TEST_F(Multipart, AbortFailuresChangeNothing) {
  const Json abortAnswers[] = {
      {{"status", 500}, {"json", {{"error", "no"}}}},
      {{"status", 200}, {"json", {{"ok", false}}}},
      {{"close", true}},
  };
  for (const Json& answer : abortAnswers) {
    SCOPED_TRACE(answer.dump());
    cloud().reset();
    Json abortFault = answer;
    abortFault["method"] = "POST";
    abortFault["path"] = "/jobs/*/multipart/abort";
    // The refused PUT starts the abort, and the second fault spoils the abort's answer. The caller
    // must still get the PUT's error, the reason the upload failed.
    cloud().addFault(Json::array({{{"method", "PUT"}, {"path", "/storage/*"}, {"status", 403}}, abortFault}));
    LogCapture log;
    StringReader r("x");
    auto u = uploader();
    auto etag = u.Upload(Context(), "job-1", r);
    ASSERT_FALSE(etag.ok());
    EXPECT_EQ(etag.error().message(), "failed to upload part 1: PUT part 1 failed with status: 403 Forbidden");
    // libcurl resends a request once when a reused connection drops it, so
    // a dropped abort may arrive twice.
    EXPECT_GE(aborts().size(), 1u);
    for (const auto& line : log.lines()) {
      // The API layer logs each answer it gets; nothing else may speak of the abort.
      if (line.rfind("API response", 0) == 0) continue;
      // Without its first letter the word matches both "Abort" and "abort".
      EXPECT_EQ(line.find("bort"), std::string::npos) << line;
    }
  }
}

TEST_F(Multipart, CompletionListsTheETagsVerbatim) {
  // Storage answers with ETags that need escaping, and once with none.
  cloud().addFault(Json::array({
      {{"method", "PUT"}, {"path", "/storage/*/1"}, {"status", 200}, {"headers", {{"ETag", "\"a<b&c\""}}}},
      {{"method", "PUT"}, {"path", "/storage/*/2"}, {"status", 200}, {"headers", {{"ETag", "W/\"x\\y\""}}}},
      {{"method", "PUT"}, {"path", "/storage/*/3"}, {"status", 204}},
      {{"method", "POST"}, {"path", "/jobs/*/multipart/complete"}, {"status", 200},
       {"json", {{"ok", true}, {"etag", "\"whole-3\""}, {"location", "/x"}}}},
  }));
  // At 5 MiB per part this makes three parts of 5 MiB, 5 MiB and 5 bytes, one for each storage
  // fault.
  StringReader r(pattern(10 * MiB + 5));
  MultipartUploader u = uploader();
  u.PartSize = 5 * MiB;
  auto etag = u.Upload(Context(), "job-1", r);
  ASSERT_TRUE(etag.ok()) << etag.error().message();
  EXPECT_EQ(*etag, "\"whole-3\"");

  const std::string uploadID = cloud().uploads().at(0)["uploadId"];
  const Json done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["body"].get<std::string>(),
            "{\"uploadId\":\"" + uploadID +
                "\",\"parts\":[{\"ETag\":\"\\\"a\\u003cb\\u0026c\\\"\",\"PartNumber\":1},"
                "{\"ETag\":\"W/\\\"x\\\\y\\\"\",\"PartNumber\":2},{\"ETag\":\"\",\"PartNumber\":3}]}");
}

TEST_F(Multipart, EncodesTheCompletionRequest) {
  EXPECT_EQ(encodeCompletionRequest("u-1", {{"\"e1\"", 1}, {"\"e2\"", 2}}),
            "{\"uploadId\":\"u-1\",\"parts\":[{\"ETag\":\"\\\"e1\\\"\",\"PartNumber\":1},"
            "{\"ETag\":\"\\\"e2\\\"\",\"PartNumber\":2}]}");
  // Without parts the list must be an empty array, not null.
  EXPECT_EQ(encodeCompletionRequest("u", {}), "{\"uploadId\":\"u\",\"parts\":[]}");
}

TEST_F(Multipart, IdentifiersAreEscapedInApiPaths) {
  StringReader r("x");
  auto u = uploader();
  auto etag = u.Upload(Context(), "a/b c", r);
  ASSERT_TRUE(etag.ok()) << etag.error().message();
  const Json inits = requests("POST", "/jobs/*/multipart/init");
  ASSERT_EQ(inits.size(), 1u);
  // The slash becomes %2F, so the job ID stays one path segment, and the space becomes %20. The
  // cloud decodes them back to the original ID.
  EXPECT_EQ(inits[0]["path"], "/jobs/a%2Fb%20c/multipart/init");
  EXPECT_EQ(cloud().uploads().at(0)["jobId"], "a/b c");
}

TEST_F(Multipart, TransportErrorsDoNotShowTheSignature) {
  struct Case {
    const char* name;
    Json fault;
    std::chrono::milliseconds ctxTimeout;
    std::string cause;  // what the error must end with
  };
  const Case cases[] = {
      {"connection dropped", {{"method", "PUT"}, {"path", "/storage/*"}, {"close", true}}, {}, ""},
      {"context deadline", {{"method", "PUT"}, {"path", "/storage/*"}, {"delay", 3}}, std::chrono::milliseconds(400),
       ": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    cloud().addFault(c.fault);
    LogCapture log;
    // A timeout of zero means no limit; that case gets a plain context and a cancel that does
    // nothing, so both cases can share the code that follows.
    CancelableContext limited = c.ctxTimeout.count() > 0 ? withTimeout(Context(), c.ctxTimeout)
                                                         : CancelableContext{Context(), [] {}};
    StringReader r("x");
    auto u = uploader();
    auto etag = u.Upload(limited.ctx, "job-1", r);
    limited.cancel();
    ASSERT_FALSE(etag.ok());
    const std::string& msg = etag.error().message();
    const std::string uploadID = cloud().uploads().at(0)["uploadId"];
    // The address in the message stops after the part number; the query string with the signature
    // must be gone from it.
    const std::string prefix =
        "failed to upload part 1: Put \"" + cloud().httpOrigin() + "/storage/" + uploadID + "/1\": ";
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    // The dropped connection has an empty cause, so there this check passes with any ending and
    // leaves the transport's wording open.
    EXPECT_TRUE(msg.ends_with(c.cause)) << msg;
    EXPECT_EQ(msg.find("signature"), std::string::npos) << msg;
    EXPECT_EQ(log.all().find("signature"), std::string::npos) << log.all();
    // The abort arrives in the deadline case as well, so it cannot depend on the caller's context,
    // which has expired by then.
    EXPECT_EQ(aborts().size(), 1u);
  }
}

// The buffer is sized by PartSize, not by the single byte of data. Allocation fails after the
// upload was opened and before any PUT, hence one abort and no storage request.
TEST_F(Multipart, APartBufferTheSystemRefusesAbortsTheUpload) {
  StringReader r("x");
  auto u = uploader();
  u.PartSize = std::int64_t{1} << 62;  // beyond any address space
  auto etag = u.Upload(Context(), "job-1", r);
  ASSERT_FALSE(etag.ok());
  const std::string n = std::to_string(u.PartSize);
  // The system's own reason follows the last colon and is left out of the comparison.
  const std::string want = "cannot allocate a part buffer of " + n + " bytes: cannot map " + n + " bytes: ";
  EXPECT_EQ(etag.error().message().rfind(want, 0), 0u) << etag.error().message();
  EXPECT_EQ(aborts().size(), 1u);
  EXPECT_EQ(cloud().uploads().at(0)["state"], "aborted");
  EXPECT_TRUE(storagePuts().empty());
}

// Everything from the ? or # onward is cut off; a URL with neither comes back unchanged.
TEST(RedactURL, DropsQueryAndFragment) {
  EXPECT_EQ(redactURL("https://h/storage/u/1?expires=1&signature=abc"), "https://h/storage/u/1");
  EXPECT_EQ(redactURL("https://h/p#frag"), "https://h/p");
  EXPECT_EQ(redactURL("https://h/p"), "https://h/p");
}

}  // namespace
}  // namespace velto
