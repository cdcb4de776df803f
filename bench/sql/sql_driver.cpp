// Runs ExecuteSQL once into a sink that only counts, and reports the wall
// time and the process's peak resident size as one JSON object:
//   {"seconds":S,"maxrss_kb":K,"lines":N,"bytes":B,"error":"..."}
//
//   velto_bench_sql --dsn DSN --query SQL [--driver mysql]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "core/json_writer.h"
#include "extract/sql.h"

namespace {

// Drops each line once it is counted, so the measured time includes no output cost and no memory
// for kept rows. main reads the totals after ExecuteSQL returns.
class CountingSink : public velto::LineSink {
 public:
  velto::Error write(std::string_view line) override {
    ++lines;
    // Only the text handed over is counted; nothing is added for a line end.
    bytes += line.size();
    return {};
  }
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

int usage() {
  std::fputs("usage: velto_bench_sql --dsn DSN --query SQL [--driver NAME]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, query, driver = "mysql";
  // Options are read as name and value pairs. With argc 4, i reaches 3, finds no value behind it
  // and ends in usage.
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--dsn") {
      dsn = value;
    } else if (arg == "--query") {
      query = value;
    } else if (arg == "--driver") {
      driver = value;
    } else {
      return usage();
    }
  }
  if (dsn.empty() || query.empty()) return usage();

  CountingSink sink;
  const auto start = std::chrono::steady_clock::now();
  const velto::Error err = velto::ExecuteSQL(velto::Context(), driver, dsn, query, sink);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  rusage ru{};
  // Read after the query, so the peak covers the run. Linux gives ru_maxrss in KiB.
  getrusage(RUSAGE_SELF, &ru);
  std::string out;
  velto::json::Writer w(out);
  w.beginObject();
  w.key("seconds");
  (void)w.float64(took.count());
  w.key("maxrss_kb");
  w.int64(ru.ru_maxrss);
  w.key("lines");
  w.uint64(sink.lines);
  w.key("bytes");
  w.uint64(sink.bytes);
  w.key("error");
  w.str(err.message());
  w.endObject();
  std::puts(out.c_str());
  // A failed query still prints its JSON, with the message under "error", and exits 1; bad
  // arguments exit 2.
  return err ? 1 : 0;
}
