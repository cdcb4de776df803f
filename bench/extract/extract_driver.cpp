// Runs one extract job end to end (MySQL query -> JSON lines -> multipart
// upload) and reports its wall time and the process's peak resident size.
// With --file instead of --dsn and --query it uploads that file through the
// same uploader (part URLs from the API, PUTs from the one part buffer): the
// part path alone, with no database in the way.
//
//   velto_bench_extract --api ORIGIN --token T --dsn DSN --query SQL
//                       [--job-id ID] [--timeout S] [--result FILE]
//   velto_bench_extract --api ORIGIN --token T --file PATH [--job-id ID] [--result FILE]
//
// The result is one JSON object: {"seconds", "maxrss_kb" (peak, KiB), "error"}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>


#include "cloud/api.h"
#include "core/json_writer.h"
#include "extract/extract_job.h"
#include "extract/multipart.h"

namespace {

// The process's peak resident size in KiB (VmHWM). getrusage's ru_maxrss is
// no good here: Linux carries the parent's high-water mark across fork and
// exec, so a big parent shows up as this process's peak.
long peakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class FileReader final : public velto::ByteReader {
 public:
  explicit FileReader(std::FILE* f) : f_(f) {}
  velto::ReadResult read(std::span<std::byte> buf) override {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    if (n > 0) return {n, {}};
    if (std::ferror(f_)) return {0, velto::Error::make("read error")};
    return {0, velto::eofError()};
  }

 private:
  std::FILE* f_;
};

velto::Error uploadFile(velto::cloud::ApiClient& client, const std::string& token, const std::string& jobID,
                        const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return velto::errorf("cannot open {}", path);
  velto::MultipartUploader uploader = velto::NewMultipartUploader(token, &client);
  FileReader reader(in);
  auto etag = uploader.Upload(velto::Context(), jobID, reader);
  std::fclose(in);
  return etag ? velto::Error() : etag.error();
}

int usage() {
  std::fputs(
      "usage: velto_bench_extract --api ORIGIN --token T --dsn DSN --query SQL [--job-id ID] [--timeout S] "
      "[--result FILE]\n"
      "       velto_bench_extract --api ORIGIN --token T --file PATH [--job-id ID] [--result FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string api, token, dsn, query, file, jobID = "bench-job", result;
  int timeout = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--api") {
      api = value;
    } else if (arg == "--token") {
      token = value;
    } else if (arg == "--dsn") {
      dsn = value;
    } else if (arg == "--query") {
      query = value;
    } else if (arg == "--file") {
      file = value;
    } else if (arg == "--job-id") {
      jobID = value;
    } else if (arg == "--timeout") {
      timeout = std::stoi(value);
    } else if (arg == "--result") {
      result = value;
    } else {
      return usage();
    }
  }
  if (api.empty() || (file.empty() && (dsn.empty() || query.empty()))) return usage();

  velto::Config cfg;
  cfg.Token = token;
  cfg.Driver = "mysql";
  cfg.ConnectionURL = dsn;
  velto::Job job;
  job.ID = jobID;
  const velto::JobOpts opts{std::make_shared<const velto::Config>(cfg), job, nullptr};

  std::string payload;
  velto::json::Writer w(payload);
  w.beginObject();
  w.key("subType");
  w.str("SQL");
  w.key("query");
  w.str(query);
  w.key("timeout");
  w.int64(timeout);
  w.endObject();
  const velto::JobCommand cmd{"EXTRACT", payload};

  velto::cloud::ApiClient client(velto::cloud::ApiClientOptions{api});
  const auto start = std::chrono::steady_clock::now();
  const velto::Error err = file.empty()
                               ? velto::runExtractJob(velto::Context(), opts, cmd, velto::ExtractOptions{&client, nullptr})
                               : uploadFile(client, token, jobID, file);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  std::string out;
  velto::json::Writer r(out);
  r.beginObject();
  r.key("seconds");
  (void)r.float64(took.count());
  r.key("maxrss_kb");
  r.int64(peakRSSKiB());
  r.key("error");
  r.str(err.message());
  r.endObject();
  out.push_back('\n');
  if (result.empty()) {
    std::fputs(out.c_str(), stderr);
  } else if (std::FILE* f = std::fopen(result.c_str(), "w")) {
    std::fputs(out.c_str(), f);
    std::fclose(f);
  }
  return err ? 1 : 0;
}
