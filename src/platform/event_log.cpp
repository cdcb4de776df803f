/*
 * Passes events to a sink if one is set, otherwise to the system log under the name the source
 * gives. Connection results go through a gate first, so that a long outage gives few entries and
 * its end gives one. One mutex guards the source, the sink and the gate.
 */
#include "platform/event_log.h"

#include <mutex>

#include "core/gotext.h"

namespace velto::platform::eventlog {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::function<std::string()>& source() {
  static std::function<std::string()> s;
  return s;
}

Sink& sink() {
  static Sink s;
  return s;
}

ConnectionFailureGate& watch() {
  static ConnectionFailureGate g;
  return g;
}

// Whole seconds: "12m30s", not the nanoseconds of the clock.
std::string roundedDuration(Clock::duration d) {
  // The cast cuts off and does not round up: 59.9 s becomes 59 s.
  return gotext::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

void setSource(std::function<std::string()> name) {
  std::lock_guard lock(mu());
  source() = std::move(name);
}

void setSink(Sink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

void report(Event event, std::initializer_list<std::string_view> texts) {
  const std::vector<std::string> copied(texts.begin(), texts.end());
  std::function<std::string()> name;
  Sink to;
  {
    // Only the copies are made under the lock. The callbacks run after it is released, so they may
    // call setSink or setSource without a deadlock.
    std::lock_guard lock(mu());
    name = source();
    to = sink();
  }
  if (to) {
    to(event, copied);
    return;
  }
  const std::string sourceName = name ? name() : std::string();
  if (!sourceName.empty()) detail::writeToSystemLog(sourceName, event, copied);
}

bool ConnectionFailureGate::failed(Clock::time_point now) {
  if (failures_ == 0) first_ = now;
  ++failures_;
  // Both limits must be met. With a threshold of 3 and a minimum outage of 60 s, failures at 0, 10
  // and 20 s stay silent, and one at 60 s is written.
  if (failures_ < threshold_ || now - first_ < minOutage_) return false;
  if (written_ && now - lastWritten_ < interval_) return false;
  written_ = true;
  lastWritten_ = now;
  return true;
}

bool ConnectionFailureGate::succeeded() {
  // True only if this outage was written. Clearing the flag also frees the next outage from the
  // interval.
  const bool write = written_;
  failures_ = 0;
  written_ = false;
  return write;
}

void connectionFailed(std::string_view error) {
  const Clock::time_point now = Clock::now();
  int failures = 0;
  Clock::duration outage{};
  {
    std::lock_guard lock(mu());
    if (!watch().failed(now)) return;
    failures = watch().failures();
    outage = watch().outage(now);
  }
  report(Event::ConnectionFailing, {roundedDuration(outage), std::to_string(failures), error});
}

void connectionSucceeded() {
  const Clock::time_point now = Clock::now();
  int failures = 0;
  Clock::duration outage{};
  {
    std::lock_guard lock(mu());
    // Read before succeeded(), which sets the count back to zero.
    failures = watch().failures();
    outage = watch().outage(now);
    if (!watch().succeeded()) return;
  }
  report(Event::ConnectionRestored, {std::to_string(failures), roundedDuration(outage)});
}

}  // namespace velto::platform::eventlog
