// The agent's log lines, without their date and time, while alive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace velto::testing {

// Captures log output for a test by taking over the log sink for as long as the object lives; a
// mutex guards the stored lines, so lines() can copy them while other threads log.
class LogLines {
 public:
  LogLines() {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // A 25-character line keeps its last 5; one of 20 or fewer stays whole.
      std::string l(line.size() > 20 ? line.substr(20) : line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~LogLines() { log::setSink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velto::testing
