/*
 * Implements contexts as shared states linked by hooks. Cancelling, an expired deadline and a
 * parent's end all go through one cancel(), which records the reason once, wakes the waiters and
 * then fires the hooks, and each derived child is such a hook on its parent. Parents and timers
 * hold children weakly, so an abandoned child can go away and unregister itself. afterDone builds
 * on the same hooks but moves the callback to its own thread.
 */
#include "core/context.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "core/callback_guard.h"
#include "core/timer.h"

namespace velto {

Error contextCanceledError() {
  static const Error e = Error::make("context canceled", ErrorKind::Canceled);
  return e;
}

Error deadlineExceededError() {
  static const Error e = Error::make("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return e;
}

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu so that a waiter on cv cannot miss the change; done() reads it without the lock.
  std::atomic<bool> ended{false};
  Error err;  // guarded by mu, set once
  std::optional<Clock::time_point> deadline;
  HookList hooks;

  // Where this context is registered in its parent, and its deadline timer.
  std::weak_ptr<ContextState> parent;
  std::uint64_t parentHook = 0;
  std::optional<TimerKey> timer;

  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  // A state may be dropped without ever being cancelled, and its hook and timer would otherwise
  // stay registered.
  ~ContextState() { detach(); }

  Error error() {
    std::lock_guard<std::mutex> g(mu);
    return err;
  }

  // The first caller decides the reason: if the deadline fires just after a CancelFunc, the error
  // stays "context canceled".
  void cancel(Error why) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (ended.load(std::memory_order_relaxed)) return;
      err = std::move(why);
      ended.store(true, std::memory_order_release);
      cv.notify_all();
    }
    // Fired with mu released: a child's hook calls error() on this state, which takes mu again and
    // would deadlock.
    hooks.fire(true);  // children and waiters
    detach();
  }

  // Drops the parent registration and the deadline timer; neither is needed
  // once this context has ended or is gone.
  void detach() {
    // The registrations are moved out under mu and dropped after it is released. A second call,
    // such as the destructor's after cancel(), finds them empty and does nothing.
    std::weak_ptr<ContextState> p;
    std::uint64_t hook = 0;
    std::optional<TimerKey> t;
    {
      std::lock_guard<std::mutex> g(mu);
      p.swap(parent);
      hook = parentHook;
      parentHook = 0;
      t.swap(timer);
    }
    if (hook != 0) {
      if (auto ps = p.lock()) ps->hooks.remove(hook, false);
    }
    if (t) cancelScheduled(*t);
  }
};

struct ContextAccess {
  static const std::shared_ptr<ContextState>& state(const Context& c) { return c.s_; }
  static Context make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

}  // namespace detail

using detail::ContextState;

bool Context::done() const { return s_ && s_->ended.load(std::memory_order_acquire); }

Error Context::err() const { return s_ ? s_->error() : Error(); }

std::optional<Clock::time_point> Context::deadline() const {
  // Read without mu: derivation sets the deadline before the Context is handed out, and it does
  // not change afterwards.
  return s_ ? s_->deadline : std::nullopt;
}

void Context::wait() const {
  if (!s_) {
    // The background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended.load(std::memory_order_relaxed); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  // The result is the predicate's value at the end, so a context that ends just as the time runs
  // out still counts as ended.
  return s_->cv.wait_until(lk, t, [&] { return s_->ended.load(std::memory_order_relaxed); });
}

std::uint64_t Context::addHook(std::function<void()> fn) const {
  return s_ ? s_->hooks.add(std::move(fn)) : 0;
}

void Context::removeHook(std::uint64_t id) const {
  if (s_ && id != 0) s_->hooks.remove(id, true);
}

DoneHook Context::onDone(std::function<void()> fn) const {
  if (!s_) return {};
  // Copied, not moved, because fn is still needed below when the context has already ended and
  // add() returns 0.
  const std::uint64_t id = s_->hooks.add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneHook(s_, id);
}

DoneHook::DoneHook(DoneHook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

DoneHook& DoneHook::operator=(DoneHook&& o) noexcept {
  if (this != &o) {
    // The old callback is unregistered first; overwriting s_ and id_ would leave it registered
    // with no handle to remove it.
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool DoneHook::reset() {
  if (!s_) return false;
  const bool removed = s_->hooks.remove(id_, true);
  s_.reset();
  id_ = 0;
  return removed;
}

// --- afterDone ---

struct AfterDone::Rep {
  // Pending goes either to Running and Finished or to Stopped, under mu. Whichever of run() and
  // stop() leaves Pending first decides whether the callback is called.
  enum class Phase { Pending, Running, Finished, Stopped };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Pending;
  // Lets stop() called from inside the callback recognise its own thread instead of waiting for
  // itself for ever.
  std::thread::id runner;
  std::function<void()> fn;
  std::weak_ptr<ContextState> ctx;
  std::uint64_t hook = 0;

  static void run(const std::shared_ptr<Rep>& r) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      if (r->phase != Phase::Pending) return;
      r->phase = Phase::Running;
      r->runner = std::this_thread::get_id();
    }
    // Nobody to report to: the owner learns nothing either way.
    guardCallback("after-done callback", r->fn);
    std::lock_guard<std::mutex> g(r->mu);
    r->phase = Phase::Finished;
    r->fn = nullptr;
    r->cv.notify_all();
  }

  static void start(const std::shared_ptr<Rep>& r) {
    try {
      // The thread is detached and owns a reference to the Rep, which therefore outlives the
      // handle and the context.
      std::thread([r] { run(r); }).detach();
    } catch (const std::system_error&) {
      run(r);  // no thread to be had: better late on this one than never
    }
  }
};

AfterDone& AfterDone::operator=(AfterDone&& o) noexcept {
  if (this != &o) {
    stop();
    rep_ = std::move(o.rep_);
  }
  return *this;
}

bool AfterDone::stop() {
  if (!rep_) return false;
  // Taking the Rep out of the handle makes a second stop() return false at once.
  std::shared_ptr<Rep> r = std::move(rep_);
  std::uint64_t hook = 0;
  std::weak_ptr<ContextState> ctx;
  {
    std::unique_lock<std::mutex> lk(r->mu);
    switch (r->phase) {
      case Rep::Phase::Pending:
        r->phase = Rep::Phase::Stopped;
        r->fn = nullptr;
        hook = r->hook;
        ctx = r->ctx;
        break;
      case Rep::Phase::Running:
        if (r->runner != std::this_thread::get_id()) {
          r->cv.wait(lk, [&] { return r->phase == Rep::Phase::Finished; });
        }
        return false;
      case Rep::Phase::Finished:
      case Rep::Phase::Stopped:
        return false;
    }
  }
  // If the hook fires before it is removed, run() finds Stopped and returns without calling
  // anything.
  if (hook != 0) {
    if (auto c = ctx.lock()) c->hooks.remove(hook, false);
  }
  return true;
}

AfterDone Context::afterDone(std::function<void()> fn) const {
  if (!s_) return {};  // the background never ends
  auto r = std::make_shared<AfterDone::Rep>();
  r->fn = std::move(fn);
  // Weak, because the context's hook owns the Rep: a strong pointer back would form a cycle and
  // keep both alive.
  r->ctx = s_;
  // The hook holds the Rep, so a released handle still runs its callback.
  const std::uint64_t id = s_->hooks.add([r] { AfterDone::Rep::start(r); });
  if (id == 0) {
    AfterDone::Rep::start(r);
  } else {
    // The hook may already be firing on another thread, so the Rep is shared from here on and
    // needs its lock.
    std::lock_guard<std::mutex> g(r->mu);
    r->hook = id;
  }
  return AfterDone(std::move(r));
}

// --- derivation ---

namespace {

// Makes a child state that inherits the parent's deadline and ends with the parent's error. A
// background parent has nothing to hook into, so the child stands alone.
std::shared_ptr<ContextState> derive(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  const auto& ps = detail::ContextAccess::state(parent);
  if (!ps) return s;
  s->deadline = ps->deadline;
  std::weak_ptr<ContextState> weak = s;
  ContextState* praw = ps.get();
  // The parent's hooks run while it is alive, so the raw pointer is safe there.
  const std::uint64_t id = ps->hooks.add([weak, praw] {
    if (auto c = weak.lock()) c->cancel(praw->error());
  });
  if (id == 0) {
    s->cancel(ps->error());
    return s;
  }
  // The parent may have ended since add() returned, and the child's detach() then ran before this
  // was recorded. The destructor's detach() drops what is stored here.
  std::lock_guard<std::mutex> g(s->mu);
  s->parent = ps;
  s->parentHook = id;
  return s;
}

// The function owns the state, so a kept copy can still be called after each Context copy is gone.
CancelFunc cancelFor(const std::shared_ptr<ContextState>& s) {
  return [s] { s->cancel(contextCanceledError()); };
}

}  // namespace

CancelableContext withCancel(const Context& parent) {
  auto s = derive(parent);
  return {Context(s), cancelFor(s)};
}

CancelableContext withDeadline(const Context& parent, Clock::time_point deadline) {
  const auto pd = parent.deadline();
  // With a parent due in 10 s and 30 s asked for, the child needs no timer: the parent's end
  // reaches it through the hook.
  if (pd && *pd <= deadline) return withCancel(parent);
  auto s = derive(parent);
  s->deadline = deadline;
  if (!s->ended.load(std::memory_order_acquire)) {
    if (deadline <= Clock::now()) {
      s->cancel(deadlineExceededError());
    } else {
      std::weak_ptr<ContextState> weak = s;
      const detail::TimerKey key = detail::scheduleAt(deadline, [weak] {
        if (auto c = weak.lock()) c->cancel(deadlineExceededError());
      });
      // The timer or the parent may end the context before the key is stored. Its detach() then
      // saw no timer, so the key is cancelled here instead.
      bool late = false;
      {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->ended.load(std::memory_order_relaxed)) {
          late = true;
        } else {
          s->timer = key;
        }
      }
      if (late) detail::cancelScheduled(key);
    }
  }
  return {Context(s), cancelFor(s)};
}

CancelableContext withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

}  // namespace velto
