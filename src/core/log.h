// The process-wide logger. Every line starts with the local date and time
// ("2006/01/02 15:04:05 ") and ends with a line feed; whole lines only, from
// any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velto::log {

// Where finished lines go. The default writes to standard error.
using Sink = std::function<void(std::string_view line)>;

// Replaces the destination; an empty sink restores standard error.
void setSink(Sink sink);

// Makes `file` the only destination (the caller keeps ownership and must
// call setSink({}) before closing it).
void setFile(std::FILE* file);

// Writes one line: prefix + message, plus a line feed unless it ends in one.
void print(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  print(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for a given moment, exposed for tests.
std::string prefixFor(std::chrono::system_clock::time_point t);

}  // namespace velto::log
