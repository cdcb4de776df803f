/*
 * Records the first signal under mu_, wakes the waiters and then runs the callback.
 */
#include "platform/signals.h"

namespace velto::platform {

void SignalWatch::deliver(Signal s) {
  Callback run;
  {
    std::lock_guard lock(mu_);
    if (first_) return;
    first_ = s;
    run = std::move(onFirst_);
  }
  cv_.notify_all();
  // Called with mu_ released, so the callback may itself call wait or waitFor without deadlocking.
  if (run) run(s);
}

Signal SignalWatch::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return first_.has_value(); });
  return *first_;
}

std::optional<Signal> SignalWatch::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return first_.has_value(); });
  return first_;
}

}  // namespace velto::platform
