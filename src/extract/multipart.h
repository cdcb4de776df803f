// The multipart upload of an extract's result: the stream is cut into parts,
// each part is PUT to a presigned storage URL that the cloud API hands out,
// and the API assembles the parts into one object at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/api.h"
#include "cloud/http_client.h"
#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"
#include "core/pipe.h"

namespace velto {

// A byte stream read like an io.Reader: read() returns at least one byte, or
// n == 0 with an error; eofError() marks the normal end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual ReadResult read(std::span<std::byte> buf) = 0;
};

// The read end of a Pipe as a ByteReader.
class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(Pipe& pipe) : pipe_(pipe) {}
  ReadResult read(std::span<std::byte> buf) override { return pipe_.read(buf); }

 private:
  Pipe& pipe_;
};

// One uploaded part as the completion request lists it.
struct UploadedPart {
  std::string ETag;
  std::int32_t PartNumber = 0;
};

class MultipartUploader {
 public:
  // The gateway's API token, sent with every API call.
  std::string Token;
  // Used for the part PUTs only; Upload creates one with the per-request
  // limit when there is none.
  std::unique_ptr<cloud::HttpClient> HTTP;
  // Size of the first parts (see partSizeFor for the later ones).
  std::int64_t PartSize = 0;
  // Parts of one size before the size steps up; PartsPerSizeStep when 0.
  std::int32_t PartsPerStep = 0;
  // The storage's limit of parts; MaxUploadParts when 0.
  std::int32_t MaxParts = 0;
  // How often a failed part PUT is repeated.
  int MaxRetries = 0;
  // The API origin; the process-wide client when null.
  cloud::ApiClient* Api = nullptr;

  // Reads r to its end, uploads it and completes the upload; the object's
  // ETag on success. An empty stream gives one empty part. The API calls and
  // the part PUTs end with ctx; a failure after the upload was opened aborts
  // it (under a limit of its own, since ctx may have ended).
  Result<std::string> Upload(const Context& ctx, std::string_view jobID, ByteReader& r);

  Result<std::string> initMultipartUpload(const Context& ctx, std::string_view jobID);
  Result<std::string> getPartURL(const Context& ctx, std::string_view jobID, std::string_view uploadID,
                                 std::int32_t partNum);
  // PUTs data straight from the caller's memory, with retries; the storage's
  // ETag header as it was sent.
  Result<std::string> uploadPart(const Context& ctx, const std::string& presignedURL, std::string_view data,
                                 std::int32_t partNum);
  Result<std::string> completeMultipartUpload(const Context& ctx, std::string_view jobID, std::string_view uploadID,
                                              const std::vector<UploadedPart>& parts);
  Error abortMultipartUpload(const Context& ctx, std::string_view jobID, std::string_view uploadID);

 private:
  cloud::ApiClient& api() const { return Api ? *Api : cloud::sharedApiClient(); }
};

// The size of part partNum (counted from 1): `first` for the first
// partsPerStep parts, then one `first` more after every partsPerStep parts,
// so that the storage's part limit does not cap the size of an extract.
std::int64_t partSizeFor(std::int64_t first, std::int32_t partNum, std::int32_t partsPerStep);

// The uploader every extract job uses: 8 MiB parts, two retries per part, and
// a part client with a 60-second limit per request.
MultipartUploader NewMultipartUploader(std::string token, cloud::ApiClient* api = nullptr);

// The completion request's body: {"uploadId":..,"parts":[{"ETag":..,"PartNumber":..},..]}.
std::string encodeCompletionRequest(std::string_view uploadID, const std::vector<UploadedPart>& parts);

// The URL without its query and fragment, for error texts and logs: a
// presigned URL carries its signature in the query.
std::string redactURL(std::string_view url);

}  // namespace velto
