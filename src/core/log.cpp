#include "core/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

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

std::string prefixFor(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void setSink(Sink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

void setFile(std::FILE* file) {
  setSink([file](std::string_view line) { writeFile(file, line); });
}

void print(std::string_view message) {
  std::string line = log::prefixFor(std::time(nullptr));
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
