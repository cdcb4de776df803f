// The configuration reader, from a file as the agent reads it: whatever the
// text, an error with one of its prefixes or a record that passes the checks
// the rest of the agent relies on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/strings.h"
#include "support.h"

using velto::fuzz::check;

namespace {

std::string path;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file in memory where there is such a folder: one write per input.
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string tmpl = std::string(dir) + "/velto-config-fuzz-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  path = tmpl;
  std::atexit([] { std::remove(path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "temporary file");
  check(std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0, "temporary file write");

  auto cfg = velto::loadConfig({path});
  const std::string name = velto::configuredServiceNameFrom({path});
  if (!cfg) {
    const std::string& m = cfg.error().message();
    check(startsWith(m, "failed to parse config file: ") || startsWith(m, "configuration validation failed: "),
          "config error text", m);
    check(name == velto::defaultServiceName, "service name of a configuration that fails", name);
    return 0;
  }
  const std::string& d = cfg->Driver;
  check(d == "mysql" || d == "mssql" || d == "sqlserver" || d == "adodb" || d == "pohoda", "driver", d);
  check(!velto::trimSpace(cfg->ConnectionURL).empty(), "empty connection_url");
  if (!cfg->ServiceName.empty()) {
    check(startsWith(cfg->ServiceName, velto::serviceNamePrefix), "service name prefix", cfg->ServiceName);
    check(cfg->ServiceName.find_first_of("/\\:*?\"<>|") == std::string::npos, "service name character",
          cfg->ServiceName);
  }
  check(name == (cfg->ServiceName.empty() ? std::string(velto::defaultServiceName) : cfg->ServiceName),
        "configured service name", name);
  return 0;
}
