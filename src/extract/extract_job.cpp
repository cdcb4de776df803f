#include "extract/extract_job.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/callback_guard.h"
#include "core/log.h"
#include "core/pipe.h"
#include "core/strings.h"
#include "db/connstring.h"
#include "extract/sql.h"

namespace velto {
namespace {

constexpr std::string_view ConnectionURLLabel = "connection url: ";

// Lines are handed to the pipe in batches of this size: one hand-over per
// row would wake the reader for every row.
constexpr std::size_t LineBatchSize = 64 * 1024;

// The query's lines go into the pipe's write end, gathered into batches.
class PipeLineSink final : public LineSink {
 public:
  explicit PipeLineSink(Pipe& pipe) : pipe_(pipe) { batch_.reserve(LineBatchSize); }

  Error write(std::string_view line) override {
    if (!batch_.empty() && batch_.size() + line.size() > LineBatchSize) {
      if (Error err = flush()) return err;
    }
    if (line.size() >= LineBatchSize) return pipe_.write(line);
    batch_.append(line);
    return {};
  }

  // Hands over what is gathered. Fails only once the upload has ended, which
  // then reports its own error.
  Error flush() {
    if (batch_.empty()) return {};
    Error err = pipe_.write(batch_);
    batch_.clear();
    return err;
  }

 private:
  Pipe& pipe_;
  std::string batch_;
};

// What the query task needs, copied out of the job so that nothing it reads
// can change under it.
struct QuerySpec {
  std::string driver;
  std::string connectionURL;
  std::string database;
  std::string query;
};

Error runQuery(const Context& ctx, const QuerySpec& q, LineSink& sink, std::FILE* out) {
  std::string connString = q.connectionURL;

  if (q.driver == "pohoda" && !contains(q.connectionURL, "Provider=") && !contains(q.connectionURL, "Driver=") &&
      q.database.empty()) {
    return Error::make("pohoda driver with directory-based configuration requires 'database' field in job payload");
  }
  if (!q.database.empty()) {
    auto built = db::buildDatabaseConnectionString(q.driver, q.connectionURL, q.database);
    if (!built) return Error::wrap("failed to build connection string", built.error());
    log::printf("Using job-specific database '{}' for driver '{}'", q.database, q.driver);
    connString = std::move(*built);
  }

  // Standard output, not the log; one write so that jobs running side by side
  // do not interleave their lines.
  const std::string line =
      fmt::format("{} {}\n", ConnectionURLLabel, db::maskConnectionPasswords(q.driver, connString));
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);

  return ExecuteSQL(ctx, q.driver, connString, q.query, sink);
}

}  // namespace

Error adaptiveUpload(const Context& ctx, std::string_view token, std::string_view jobID, ByteReader& r,
                     cloud::ApiClient* api) {
  log::printf("Starting multipart upload for job {}", jobID);
  MultipartUploader uploader = NewMultipartUploader(std::string(token), api);
  return uploader.Upload(ctx, jobID, r).error();
}

Error runExtractJob(const Context& jobCtx, const JobOpts& opts, const JobCommand& cmd) {
  return runExtractJob(jobCtx, opts, cmd, {});
}

Error runExtractJob(const Context& jobCtx, const JobOpts& opts, const JobCommand& cmd, const ExtractOptions& options) {
  auto payload = cmd.GetExtractPayload();
  if (!payload) return Error::wrap("failed to parse EXTRACT payload", payload.error());

  const std::string jobID = opts.Job.ID;
  const std::string token = opts.CFG->Token;
  const QuerySpec querySpec{opts.CFG->Driver, opts.CFG->ConnectionURL, payload->Database, payload->Query};
  std::FILE* out = options.out ? options.out : stdout;

  log::printf("Executing SQL query for job {}", jobID);

  // The job's context bounds the extract: a job reported failed (its time
  // limit, a shutdown) has its query cancelled and its upload aborted. The
  // payload's own limit applies inside it.
  CancelableContext extract;
  if (payload->Timeout > 0) {
    extract = withTimeout(jobCtx, std::chrono::seconds(payload->Timeout));
    log::printf("Executing query with timeout of {} seconds", payload->Timeout);
  } else {
    extract = withCancel(jobCtx);
  }
  const Context ctx = extract.ctx;
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{extract.cancel};

  Pipe pipe;
  Error queryErr;
  Error uploadErr;

  std::thread queryTask;
  try {
    queryTask = std::thread([&] {
      queryErr = guardTask("query task", [&] {
        PipeLineSink sink(pipe);
        if (Error err = runQuery(ctx, querySpec, sink, out)) return err;
        // A refused last batch means the upload has failed, and its error
        // is the reason.
        (void)sink.flush();
        return Error();
      });
      // On an error the upload must not complete what was written so far
      // as if it were the result: it reads this error and aborts.
      pipe.closeWrite(queryErr);
    });
  } catch (const std::system_error& e) {
    return errorf("cannot start the query task: {}", e.what());
  }

  std::thread uploadTask;
  try {
    uploadTask = std::thread([&] {
      uploadErr = guardTask("upload task", [&] {
        PipeReader reader(pipe);
        return adaptiveUpload(ctx, token, jobID, reader, options.api);
      });
      pipe.closeRead();
    });
  } catch (const std::system_error& e) {
    pipe.closeRead();  // the query's next write fails and it ends
    queryTask.join();
    return errorf("cannot start the upload task: {}", e.what());
  }

  queryTask.join();
  uploadTask.join();

  if (queryErr) return Error::wrap("SQL execution error", queryErr);
  if (uploadErr) return Error::wrap("Upload error", uploadErr);
  return {};
}

}  // namespace velto
