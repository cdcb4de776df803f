/*
 * Keeps the out-of-line half of the guards: it turns a caught exception into text, a log line or
 * an Error, and holds the single armed fault. Arming stores a name and sets an atomic flag, so a
 * guard reaches the mutex and the name comparison only while that flag is set.
 */
#include "core/callback_guard.h"

#include <mutex>
#include <stdexcept>

#include "core/log.h"

namespace velto {
namespace callback_detail {
namespace {

std::mutex& faultMu() {
  static std::mutex m;
  return m;
}

std::string& faultName() {
  static std::string name;
  return name;
}

}  // namespace

std::atomic<bool> faultArmed{false};

// Made before it is needed: an exception may come from a lack of memory.
const Error taskFailed = Error::make("an exception ended the task");

Error taskError(std::string_view name, const std::string& text) noexcept {
  try {
    return Error::make(fmt::format("{}: {}", name, text));
  } catch (...) {
    return taskFailed;
  }
}

void faultPoint(std::string_view name) {
  std::lock_guard lock(faultMu());
  if (name != faultName()) return;
  // Disarmed before the throw, so one arming fails one run; a callback of another name has
  // returned above and leaves the fault armed.
  faultArmed = false;
  faultName().clear();
  throw std::runtime_error("injected fault in " + std::string(name));
}

std::string logFailure(std::string_view name, std::exception_ptr e) noexcept {
  try {
    std::string text = exceptionText(e);
    log::printf("{}: caught an exception: {}", name, text);
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace callback_detail

void armCallbackFault(std::string name) {
  std::lock_guard lock(callback_detail::faultMu());
  callback_detail::faultArmed = !name.empty();
  callback_detail::faultName() = std::move(name);
}

std::string exceptionText(std::exception_ptr e) noexcept {
  try {
    try {
      // Rethrowing a null pointer is undefined, so null falls through to "unknown error".
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
    }
    return "unknown error";
  } catch (...) {
    return {};
  }
}

}  // namespace velto
