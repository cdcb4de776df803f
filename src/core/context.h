// Cancellation contexts: a token that ends when it is cancelled, when its
// deadline passes, or when its parent ends. Copies share one state; a
// default-constructed Context is the background (never ends, no deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace velto {

using Clock = std::chrono::steady_clock;

// What a context ends with: "context canceled" (ErrorKind::Canceled) and
// "context deadline exceeded" (ErrorKind::DeadlineExceeded).
Error contextCanceledError();
Error deadlineExceededError();

namespace detail {
struct ContextState;
struct ContextAccess;
}  // namespace detail

struct CancelableContext;

// Registration of an onDone callback. Destroying or resetting it unregisters;
// after that returns the callback is neither running nor will it run (unless
// reset() is called from inside the callback itself).
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(DoneHook&& o) noexcept;
  DoneHook& operator=(DoneHook&& o) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook() { reset(); }

  // Unregisters. True when the callback had not been called.
  bool reset();

 private:
  friend class Context;
  DoneHook(std::shared_ptr<detail::ContextState> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> s_;
  std::uint64_t id_ = 0;
};

// Registration of an afterDone callback, which runs on a thread of its own
// once the context ends (so it may block, e.g. to close a connection).
class AfterDone {
 public:
  AfterDone() = default;
  AfterDone(AfterDone&&) noexcept = default;
  AfterDone& operator=(AfterDone&& o) noexcept;
  AfterDone(const AfterDone&) = delete;
  AfterDone& operator=(const AfterDone&) = delete;
  ~AfterDone() { stop(); }

  // Prevents the call if it has not started and returns true. If it is
  // running (on another thread) waits for it to finish and returns false.
  bool stop();

  // Lets the callback run on the context's end even after this handle is gone.
  void release() { rep_.reset(); }

  struct Rep;

 private:
  friend class Context;
  explicit AfterDone(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

class Context {
 public:
  Context() = default;  // background
  static Context background() { return Context(); }

  bool done() const;
  // Empty until the context has ended, then why it ended.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends (forever for the background).
  void wait() const;
  // True when the context ended within the time.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;

  // Waits on `cv` until pred() holds or this context ends, for combining the
  // context with another event. `lock` holds the mutex that guards pred's
  // state and that whoever makes pred true takes before notifying `cv`.
  // Returns true when pred() holds (pred wins a tie), false when the context
  // ended. Nobody may cancel a context while holding that mutex.
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const;

  // Calls fn on the thread that ends the context, or at once on this thread
  // when it has already ended. fn must be short and must not block: it may
  // run under a job manager's lock or on the timer thread.
  [[nodiscard]] DoneHook onDone(std::function<void()> fn) const;

  // Calls fn on a new thread once the context ends (at once when it already
  // has). For interrupting blocking I/O.
  [[nodiscard]] AfterDone afterDone(std::function<void()> fn) const;

  // Same state (the background equals only itself).
  bool operator==(const Context& o) const { return s_ == o.s_; }

 private:
  friend struct detail::ContextAccess;
  friend CancelableContext withCancel(const Context&);
  friend CancelableContext withDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}

  // Registers fn unless the context has already ended (then returns id 0).
  std::uint64_t addHook(std::function<void()> fn) const;
  // Removes a hook; when it is running on another thread, waits for it.
  void removeHook(std::uint64_t id) const;

  std::shared_ptr<detail::ContextState> s_;
};

// Ends the context it came with, with "context canceled". Idempotent, safe
// from any thread; a copy may be kept in records.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// auto [ctx, cancel] = withCancel(parent);
CancelableContext withCancel(const Context& parent);
// Ends with "context deadline exceeded" at the deadline (at once when it has
// passed). A parent deadline that comes earlier wins.
CancelableContext withDeadline(const Context& parent, Clock::time_point deadline);
CancelableContext withTimeout(const Context& parent, Clock::duration timeout);

template <typename Pred>
bool Context::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
  if (pred()) return true;
  if (!s_) {
    cv.wait(lock, pred);
    return true;
  }
  std::mutex* m = lock.mutex();
  for (;;) {
    const std::uint64_t id = addHook([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    if (id == 0) return false;  // already ended
    cv.wait(lock, [&] { return pred() || done(); });
    // The hook takes the mutex, so it is removed with the lock released;
    // pred may change meanwhile, hence the loop.
    lock.unlock();
    removeHook(id);
    lock.lock();
    if (pred()) return true;
    if (done()) return false;
  }
}

}  // namespace velto
