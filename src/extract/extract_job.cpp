#include "extract/extract_job.h"

#include <cctype>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/pipe.h"
#include "core/strings.h"
#include "extract/connstring.h"
#include "extract/sql.h"

namespace velto {
namespace {

constexpr std::string_view Masked = "****";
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
    auto built = buildDatabaseConnectionString(q.driver, q.connectionURL, q.database);
    if (!built) return Error::wrap("failed to build connection string", built.error());
    log::printf("Using job-specific database '{}' for driver '{}'", q.database, q.driver);
    connString = std::move(*built);
  }

  // Standard output, not the log; one write so that jobs running side by side
  // do not interleave their lines.
  const std::string line = fmt::format("{} {}\n", ConnectionURLLabel, maskConnectionPasswords(q.driver, connString));
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);

  return ExecuteSQL(ctx, q.driver, connString, q.query, sink);
}

// ---- password masking ----

std::string lowerTrimmed(std::string_view s) { return toLowerAscii(trimSpace(s)); }

bool isPasswordKey(std::string_view key) {
  const std::string k = lowerTrimmed(key);
  return contains(k, "password") || (k.size() >= 3 && k.compare(k.size() - 3, 3, "pwd") == 0);
}

// "scheme://": letters, digits, "+", "-", "." before it, a letter first.
std::size_t urlSchemeEnd(std::string_view s) {
  const std::size_t at = s.find("://");
  if (at == std::string_view::npos || at == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return std::string_view::npos;
  }
  for (std::size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return at + 3;
}

// "user:password@" -> "user:****@" within [from, at), at being the "@".
void maskUserInfo(std::string& s, std::size_t from, std::size_t at) {
  const std::size_t colon = s.find(':', from);
  if (colon == std::string::npos || colon >= at || colon + 1 == at) return;
  s.replace(colon + 1, at - colon - 1, Masked);
}

// The value of a key=value entry starting at i: braced ({..}, "}}" inside),
// quoted ('..' or "..", the quote doubled inside) or plain up to the
// separator. Returns its end.
std::size_t valueEnd(std::string_view s, std::size_t i, char sep) {
  if (i >= s.size()) return i;
  const char open = s[i];
  if (open == '{' || open == '"' || open == '\'') {
    const char close = open == '{' ? '}' : open;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] != close) continue;
      if (j + 1 < s.size() && s[j + 1] == close) {
        ++j;
        continue;
      }
      return j + 1;
    }
    return s.size();  // unterminated: the rest is the value
  }
  const std::size_t end = s.find(sep, i);
  return end == std::string_view::npos ? s.size() : end;
}

// Masks the values of password keys in a list of key=value entries separated
// by sep. Quoted values of other keys are searched too (ADO's Extended
// Properties carry whole connection strings).
std::string maskKeyValues(std::string_view s, char sep) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t eq = s.find('=', i);
    const std::size_t nextSep = s.find(sep, i);
    if (eq == std::string_view::npos || (nextSep != std::string_view::npos && nextSep < eq)) {
      // An entry without a value.
      const std::size_t end = nextSep == std::string_view::npos ? s.size() : nextSep + 1;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    const std::string_view key = s.substr(i, eq - i);
    out.append(s.substr(i, eq + 1 - i));
    std::size_t v = eq + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) out.push_back(s[v++]);
    const std::size_t end = valueEnd(s, v, sep);
    const std::string_view value = s.substr(v, end - v);
    if (isPasswordKey(key)) {
      if (!value.empty()) out.append(Masked);
    } else if (value.size() >= 2 && (value.front() == '{' || value.front() == '"' || value.front() == '\'')) {
      out.push_back(value.front());
      out.append(maskKeyValues(value.substr(1, value.size() - 2), ';'));
      out.push_back(value.back());
    } else {
      out.append(value);
    }
    i = end;
  }
  return out;
}

std::string maskURL(std::string_view s, std::size_t authorityStart) {
  std::string out(s);
  // The user information ends at the last "@" before the query: a password
  // written with a raw "/" must not escape the mask.
  const std::size_t queryAt = out.find_first_of("?#", authorityStart);
  const std::size_t limit = queryAt == std::string::npos ? out.size() : queryAt;
  const std::size_t at = out.rfind('@', limit - 1);
  if (at != std::string::npos && at >= authorityStart) maskUserInfo(out, authorityStart, at);
  const std::size_t q = out.find('?', authorityStart);
  if (q != std::string::npos) out = out.substr(0, q + 1) + maskKeyValues(std::string_view(out).substr(q + 1), '&');
  return out;
}

// user:password@net(addr)/db?params: the password runs from the first ":"
// to the last "@" before the last "/".
std::string maskMySQLDSN(std::string_view s) {
  std::string out(s);
  const std::size_t slash = out.rfind('/');
  const std::size_t limit = slash == std::string::npos ? out.size() : slash;
  if (limit == 0) return out;
  const std::size_t at = out.rfind('@', limit - 1);
  if (at == std::string::npos) return out;
  maskUserInfo(out, 0, at);
  return out;
}

}  // namespace

std::string maskConnectionPasswords(std::string_view driver, std::string_view connString) {
  // The MySQL rule also covers a URL written by mistake, and a password that
  // itself holds "://" cannot make it look like one.
  if (driver == "mysql") return maskMySQLDSN(connString);
  if (const std::size_t authority = urlSchemeEnd(connString); authority != std::string_view::npos) {
    return maskURL(connString, authority);
  }
  return maskKeyValues(connString, ';');
}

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
      PipeLineSink sink(pipe);
      queryErr = runQuery(ctx, querySpec, sink, out);
      if (queryErr) {
        // The upload must not complete what was written so far as if it
        // were the result: it reads this error and aborts.
        pipe.closeWrite(queryErr);
        return;
      }
      // A refused last batch means the upload has failed, and its error is
      // the reason.
      (void)sink.flush();
      pipe.closeWrite();
    });
  } catch (const std::system_error& e) {
    return errorf("cannot start the query task: {}", e.what());
  }

  std::thread uploadTask;
  try {
    uploadTask = std::thread([&] {
      PipeReader reader(pipe);
      uploadErr = adaptiveUpload(ctx, token, jobID, reader, options.api);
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
