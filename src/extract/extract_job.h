// The extract job: one query, its rows as JSON lines through an in-memory
// pipe, and the multipart upload of what comes out of the pipe.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cloud/api.h"
#include "core/context.h"
#include "core/error.h"
#include "extract/multipart.h"
#include "jobs/command.h"

namespace velto {

struct ExtractOptions {
  // The API origin of the multipart calls; the process-wide client when null.
  cloud::ApiClient* api = nullptr;
  // Where the "connection url: " line goes; standard output when null.
  std::FILE* out = nullptr;
};

// Runs the job's query and uploads its result. Fails with "failed to parse
// EXTRACT payload: ...", "SQL execution error: ..." or "Upload error: ...".
// The work ends with jobCtx (and with the payload's own time limit inside
// it): the query is cancelled and the upload aborted.
Error runExtractJob(const Context& jobCtx, const JobOpts& opts, const JobCommand& cmd);
Error runExtractJob(const Context& jobCtx, const JobOpts& opts, const JobCommand& cmd, const ExtractOptions& options);

// Uploads the stream with a fresh uploader of the standard settings.
Error adaptiveUpload(const Context& ctx, std::string_view token, std::string_view jobID, ByteReader& r,
                     cloud::ApiClient* api = nullptr);

}  // namespace velto
