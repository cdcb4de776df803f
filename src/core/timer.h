// Periodic tickers and one-shot timers, driven by one process-wide timer
// thread (no thread per timer or per context deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"

namespace velto {

namespace detail {

// Callbacks that wake waiters. Called outside the owner's locks; remove()
// waits for a call in progress on another thread, so a waiter may destroy
// what its callback touches once remove() has returned.
class HookList {
 public:
  // 0 when the list has been closed (its event happened for good).
  std::uint64_t add(std::function<void()> fn);
  // True when the hook was still registered (a closed list has called and
  // dropped all of its hooks).
  bool remove(std::uint64_t id, bool waitIfRunning = true);
  // Calls every hook; with close, drops them and refuses later adds.
  void fire(bool close);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<std::uint64_t, std::function<void()>> hooks_;
  std::vector<std::thread::id> firing_;
  std::uint64_t nextId_ = 1;
  bool closed_ = false;
};

// The timer thread. Callbacks run on it, one at a time, and must be short.
struct TimerKey {
  Clock::time_point when;
  std::uint64_t id = 0;
};
TimerKey scheduleAt(Clock::time_point when, std::function<void()> fn);
// True when the callback was removed before it ran.
bool cancelScheduled(const TimerKey& key);

struct WaitAccess;

}  // namespace detail

// Something that fires and can be waited for together with a context
// (see waitAny). A firing is taken by one waiter.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Takes a pending firing without waiting.
  virtual bool tryTake() = 0;

 protected:
  friend struct detail::WaitAccess;
  virtual std::uint64_t addHook(std::function<void()> fn) = 0;
  virtual void removeHook(std::uint64_t id) = 0;
};

// Waits until ctx ends or one of the sources fires, and takes that firing.
// Returns the source's index, or nullopt when ctx ended first (the context
// wins a tie; among sources the earlier one does).
std::optional<std::size_t> waitAny(const Context& ctx, std::initializer_list<Waitable*> sources);

// Fires every period, first one period after creation. At most one tick
// waits to be taken; ticks that fall due meanwhile are dropped. Stops when
// destroyed.
class Ticker : public Waitable {
 public:
  explicit Ticker(Clock::duration period);
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& o) noexcept;
  ~Ticker() override { stop(); }

  // True on a tick; false when ctx ended first or the ticker is stopped.
  bool wait(const Context& ctx = {});
  bool tryTake() override;
  // No ticks after this; a pending tick is dropped and waiters return false.
  void stop();
  // Restarts with a new period, the next tick one period from now.
  void reset(Clock::duration period);

  struct State;

 private:
  std::uint64_t addHook(std::function<void()> fn) override;
  void removeHook(std::uint64_t id) override;
  std::shared_ptr<State> s_;
};

// Fires once, after the duration. Stops when destroyed.
class Timer : public Waitable {
 public:
  explicit Timer(Clock::duration d);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept;
  ~Timer() override { stop(); }

  // True when the timer fired (the firing is taken); false when ctx ended
  // first or the timer was stopped before firing.
  bool wait(const Context& ctx = {});
  bool tryTake() override;
  // True when this prevented the firing. A firing not yet taken is dropped.
  bool stop();
  // Arms the timer again to fire after d; true when it had been armed.
  bool reset(Clock::duration d);

  struct State;

 private:
  std::uint64_t addHook(std::function<void()> fn) override;
  void removeHook(std::uint64_t id) override;
  std::shared_ptr<State> s_;
};

}  // namespace velto
