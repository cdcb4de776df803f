// Bodies of functions that a C library or the system calls (libcurl and Paho
// callbacks, the service manager's handlers, thread start routines). No
// exception may leave them: the i686 build unwinds with DWARF tables, which
// cannot pass a C or system frame, so an escaping exception ends the process
// there. The guard catches everything, logs it and hands the callback the
// value that reports failure in its own terms.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <optional>
#include <utility>

#include "core/error.h"

namespace velto {

namespace callback_detail {

extern std::atomic<bool> faultArmed;
// Throws when a fault is armed for `name` (see armCallbackFault).
void faultPoint(std::string_view name);
// "NAME: TEXT", or a fixed error made in advance when even that fails.
Error taskError(std::string_view name, const std::string& text) noexcept;
// Logs the exception that ended callback `name`; returns its text.
std::string logFailure(std::string_view name, std::exception_ptr e) noexcept;

}  // namespace callback_detail

// Makes the next run of callback `name` throw before its body runs: how a
// test sees each callback's catch without editing its body. An empty name
// disarms.
void armCallbackFault(std::string name);

// What an exception's text is; "unknown error" for one that is not a
// std::exception.
std::string exceptionText(std::exception_ptr e) noexcept;

// Runs fn(); on an exception logs it, calls onFailure(text) (itself guarded)
// and returns failValue.
template <typename R, typename F, typename OnFailure>
R guardCallback(std::string_view name, R failValue, F&& fn, OnFailure&& onFailure) noexcept {
  std::exception_ptr caught;
  try {
    if (callback_detail::faultArmed.load(std::memory_order_relaxed)) callback_detail::faultPoint(name);
    return std::forward<F>(fn)();
  } catch (...) {
    caught = std::current_exception();
  }
  try {
    std::forward<OnFailure>(onFailure)(callback_detail::logFailure(name, caught));
  } catch (...) {
  }
  return failValue;
}

template <typename R, typename F>
R guardCallback(std::string_view name, R failValue, F&& fn) noexcept {
  return guardCallback(name, std::move(failValue), std::forward<F>(fn), [](const std::string&) {});
}

// For a body that returns nothing: whether it ran to its end.
template <typename F>
bool guardCallback(std::string_view name, F&& fn) noexcept {
  return guardCallback(name, false, [&] {
    std::forward<F>(fn)();
    return true;
  });
}

// For a task whose body returns an Error (a thread's work, one run of a
// loop): an exception becomes the error "NAME: TEXT".
template <typename F>
Error guardTask(std::string_view name, F&& fn) noexcept {
  std::string text;
  std::optional<Error> done = guardCallback(
      name, std::optional<Error>(), [&] { return std::optional<Error>(std::forward<F>(fn)()); },
      [&](const std::string& what) { text = what; });
  if (done) return std::move(*done);
  return callback_detail::taskError(name, text);
}

}  // namespace velto
