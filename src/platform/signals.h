// Stop requests from outside: the interrupt (SIGINT; Ctrl+C and Ctrl+Break in
// a Windows console) and, on POSIX, SIGTERM (how systemd stops a service).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace velto::platform {

enum class Signal { Interrupt, Terminate };

// While a watch lives, the watched signals no longer end the process. The
// first one to arrive is recorded and the callback runs once, on a thread of
// the watch (never inside a signal handler); later ones are swallowed. One
// watch at a time per process. The callback must not destroy the watch.
class SignalWatch {
 public:
  using Callback = std::function<void(Signal)>;

  // Terminate is refused on Windows, where the service manager stops the service.
  static Result<std::unique_ptr<SignalWatch>> start(std::initializer_list<Signal> signals, Callback onFirst = {});

  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until the first watched signal has arrived.
  Signal wait();
  // The first signal, or nothing when none came within the timeout.
  std::optional<Signal> waitFor(std::chrono::milliseconds timeout);

 private:
  struct Platform;
  explicit SignalWatch(Callback onFirst);
  void deliver(Signal s);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Signal> first_;
  Callback onFirst_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace velto::platform
