#include "core/log.h"

#include <cstdlib>
#include <mutex>

#include "core/civil.h"
#include "core/local_zone.h"

namespace velto::log {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

void writeFile(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

std::string prefixFor(std::chrono::system_clock::time_point t) {
  const std::int64_t unix =
      civil::floorDiv(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), 1000000000);
  const std::int64_t local = unix + localOffsetAt(unix);
  const std::int64_t days = civil::floorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil::civilFromDays(days, year, month, day);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", year, month, day, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

void setSink(Sink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

void setFile(std::FILE* file) {
  setSink([file](std::string_view line) { writeFile(file, line); });
}

void print(std::string_view message) {
  std::string line = log::prefixFor(std::chrono::system_clock::now());
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu());
  if (sink()) {
    sink()(line);
  } else {
    writeFile(stderr, line);
  }
}

void fatal(std::string_view message) {
  print(message);
  // Ends at once, like the rest of the process: other threads may still run,
  // and static destructors must not be pulled from under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace velto::log
