/*
 * Runs tickers and timers from one detached thread that sleeps until the earliest entry of an
 * ordered map is due. A due callback marks a firing in the shared State under its mutex, then
 * calls the hooks with that mutex released. Waiters register a hook first, then look at the
 * context and the sources, and sleep until a hook wakes them. The lock order is State's mutex
 * before the scheduler's; the scheduler drops its own before running a callback. Generation
 * numbers make callbacks from an earlier arming harmless when cancelling came too late.
 */
#include "core/timer.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/callback_guard.h"

namespace velto {
namespace detail {

// --- HookList ---

std::uint64_t HookList::add(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return 0;
  // Ids start at 1, which leaves 0 free to mean that nothing was registered.
  const std::uint64_t id = nextId_++;
  hooks_.emplace(id, std::move(fn));
  return id;
}

bool HookList::remove(std::uint64_t id, bool waitIfRunning) {
  std::unique_lock<std::mutex> lk(mu_);
  const bool found = hooks_.erase(id) > 0;
  if (waitIfRunning) {
    // A call may have been taken out before the erase; wait until it is over
    // unless it is this thread that is making it.
    const auto self = std::this_thread::get_id();
    // Entries of this same thread are ignored, since a hook that removes itself would otherwise
    // wait for its own end.
    idle_.wait(lk, [&] {
      return std::all_of(firing_.begin(), firing_.end(), [&](std::thread::id t) { return t == self; });
    });
  }
  return found;
}

void HookList::fire(bool close) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A closed list has already made its last calls, so firing it again does nothing.
    if (closed_) return;
    calls.reserve(hooks_.size());
    if (close) {
      closed_ = true;
      for (auto& [id, fn] : hooks_) calls.push_back(std::move(fn));
      hooks_.clear();
    } else {
      // Copies, because the hooks stay registered for the next firing; the calls then run without
      // mu_, so a hook may itself add or remove hooks.
      for (const auto& [id, fn] : hooks_) calls.push_back(fn);
    }
    if (calls.empty()) return;
    firing_.push_back(std::this_thread::get_id());
  }
  for (auto& fn : calls) fn();
  calls.clear();  // captured state goes before waiters are released
  std::lock_guard<std::mutex> g(mu_);
  // Removes one entry only: a thread that fires again from inside a hook is listed once per nested
  // call.
  firing_.erase(std::find(firing_.begin(), firing_.end(), std::this_thread::get_id()));
  idle_.notify_all();
}

// --- timer thread ---

namespace {

class Scheduler {
 public:
  static Scheduler& instance() {
    // Never destroyed: its thread lives as long as the process.
    static Scheduler* s = new Scheduler();
    return *s;
  }

  TimerKey add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    TimerKey key{when, nextId_++};
    // The thread needs waking only when the new entry becomes the earliest; otherwise its present
    // sleep already ends soon enough. The id in the key keeps entries with the same time apart, in
    // the order they were added.
    const bool first = queue_.empty() || Key{when, key.id} < queue_.begin()->first;
    queue_.emplace(Key{when, key.id}, std::move(fn));
    if (first) cv_.notify_one();
    return key;
  }

  bool cancel(const TimerKey& key) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(mu_);
    auto it = queue_.find(Key{key.when, key.id});
    // Not found means the callback has been taken out to run, or was cancelled before. It may
    // still be running, as this does not wait for it.
    if (it == queue_.end()) return false;
    dropped = std::move(it->second);
    queue_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  Scheduler() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      const Clock::time_point due = it->first.first;  // the entry may go while we wait
      if (due > Clock::now()) {
        // A wake-up may mean an earlier entry, a cancelled one or nothing at all, so the loop
        // starts over and looks at the front of the map again.
        cv_.wait_until(lk, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      queue_.erase(it);
      // Unlocked so that the callback can schedule or cancel entries itself, as a tick does for
      // its successor.
      lk.unlock();
      guardCallback("timer callback", fn);
      // Releases the captured state before the lock is taken again, so that its destructors never
      // run under mu_.
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::uint64_t nextId_ = 1;
};

}  // namespace

TimerKey scheduleAt(Clock::time_point when, std::function<void()> fn) {
  return Scheduler::instance().add(when, std::move(fn));
}

bool cancelScheduled(const TimerKey& key) { return Scheduler::instance().cancel(key); }

// --- waiting for several things ---

struct WaitAccess {
  static std::uint64_t add(Waitable* w, std::function<void()> fn) { return w->addHook(std::move(fn)); }
  static void remove(Waitable* w, std::uint64_t id) { w->removeHook(id); }
};

namespace {

// Waits for ctx's end, a firing of one of the sources, or giveUp(). Returns
// the index of the source taken; nullopt otherwise.
std::optional<std::size_t> waitOn(const Context& ctx, std::initializer_list<Waitable*> sources,
                                  const std::function<bool()>& giveUp) {
  // These locals are used by the hooks on other threads, so every hook must be gone before the
  // function returns.
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard<std::mutex> g(m);
    woken = true;
    cv.notify_all();
  };

  // Register before looking, so that nothing fires unseen in between.
  DoneHook ctxHook = ctx.onDone(wake);
  std::vector<std::uint64_t> ids;
  ids.reserve(sources.size());
  for (Waitable* w : sources) ids.push_back(WaitAccess::add(w, wake));

  std::optional<std::size_t> taken;
  for (;;) {
    // Checked before the sources, so an ended context or a stop wins over a firing that is also
    // ready.
    if (ctx.done() || (giveUp && giveUp())) break;
    std::size_t i = 0;
    for (Waitable* w : sources) {
      // A wake-up does not promise a firing: another waiter may have taken it first, and then the
      // loop sleeps again.
      if (w->tryTake()) {
        taken = i;
        break;
      }
      ++i;
    }
    if (taken) break;
    std::unique_lock<std::mutex> lk(m);
    // A hook that ran between the look at the sources and this line has left woken set, so the
    // wait returns at once.
    cv.wait(lk, [&] { return woken; });
    woken = false;
  }

  // Unregister with nothing locked: the hooks take m.
  std::size_t i = 0;
  for (Waitable* w : sources) WaitAccess::remove(w, ids[i++]);
  ctxHook.reset();
  return taken;
}

}  // namespace
}  // namespace detail

std::optional<std::size_t> waitAny(const Context& ctx, std::initializer_list<Waitable*> sources) {
  return detail::waitOn(ctx, sources, {});
}

// --- Ticker ---

struct Ticker::State {
  std::mutex mu;
  Clock::duration period{};
  std::uint64_t generation = 0;
  bool pending = false;
  bool stopped = false;
  std::optional<detail::TimerKey> key;
  detail::HookList hooks;

  static void schedule(const std::shared_ptr<State>& s, Clock::time_point when) {
    // The entry holds only a weak pointer, so a scheduled tick does not keep the state of a
    // destroyed ticker alive. The caller holds s->mu.
    std::weak_ptr<State> weak = s;
    const std::uint64_t gen = s->generation;
    s->key = detail::scheduleAt(when, [weak, gen, when] {
      if (auto st = weak.lock()) st->tick(st, gen, when);
    });
  }

  void tick(const std::shared_ptr<State>& self, std::uint64_t gen, Clock::time_point when) {
    {
      std::lock_guard<std::mutex> g(mu);
      // Drops a tick that was already on its way when stop() or reset() took the lock.
      if (stopped || gen != generation) return;
      pending = true;  // a tick already waiting makes this one a drop
      // Keep to the original grid; ticks the timer thread was too late for
      // are skipped, not bunched.
      Clock::time_point next = when + period;
      const auto now = Clock::now();
      // With period 10, when 100 and now 137, next starts at 110; 27 / 10 + 1 is 3 periods more,
      // giving 140. The result is always later than now.
      if (next <= now) next += period * ((now - next) / period + 1);
      schedule(self, next);
    }
    hooks.fire(false);
  }
};

Ticker::Ticker(Clock::duration period) : s_(std::make_shared<State>()) {
  // A zero or negative period becomes one clock step, since tick() divides by it and needs next to
  // move forward.
  s_->period = period > Clock::duration::zero() ? period : Clock::duration(1);
  // Holding the lock makes a tick that is due at once wait until its key has been stored.
  std::lock_guard<std::mutex> g(s_->mu);
  State::schedule(s_, Clock::now() + s_->period);
}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    // Stops the old ticker first, which cancels its entry and releases its waiters. The source is
    // left without state, which the other methods treat as stopped.
    stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool Ticker::tryTake() {
  if (!s_) return false;
  std::lock_guard<std::mutex> g(s_->mu);
  return std::exchange(s_->pending, false);
}

namespace detail {

// Waits for one firing of `self`, whose state `s` says when it was stopped.
template <typename State>
bool waitForFiring(Waitable* self, const std::shared_ptr<State>& s, const Context& ctx) {
  if (!s) return false;
  // The predicate keeps its own reference to the state and takes its mutex, so waitOn must call it
  // with its own mutex free.
  auto stopped = [s] {
    std::lock_guard<std::mutex> g(s->mu);
    return s->stopped;
  };
  return waitOn(ctx, {self}, stopped).has_value();
}

}  // namespace detail

bool Ticker::wait(const Context& ctx) { return detail::waitForFiring(this, s_, ctx); }

void Ticker::stop() {
  if (!s_) return;
  std::optional<detail::TimerKey> key;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    s_->pending = false;
    key.swap(s_->key);
  }
  // Cancelled after the state's mutex is released; a tick that slipped through sees stopped and
  // returns.
  if (key) detail::cancelScheduled(*key);
  s_->hooks.fire(false);  // waiters see the stop
}

void Ticker::reset(Clock::duration period) {
  if (!s_) return;
  std::optional<detail::TimerKey> old;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->period = period > Clock::duration::zero() ? period : Clock::duration(1);
    s_->stopped = false;
    // Needed because stopped is cleared again here: without a new generation, a late tick of the
    // old schedule would be accepted and start a second chain of ticks.
    ++s_->generation;
    old.swap(s_->key);
    State::schedule(s_, Clock::now() + s_->period);
  }
  if (old) detail::cancelScheduled(*old);
}

std::uint64_t Ticker::addHook(std::function<void()> fn) { return s_ ? s_->hooks.add(std::move(fn)) : 0; }

void Ticker::removeHook(std::uint64_t id) {
  // Waits for a running call, so the waiter's locals can go afterwards; id 0 was never registered.
  if (s_ && id != 0) s_->hooks.remove(id, true);
}

// --- Timer ---

struct Timer::State {
  std::mutex mu;
  std::uint64_t generation = 0;
  bool armed = false;
  bool fired = false;  // fired and not yet taken
  bool stopped = false;
  std::optional<detail::TimerKey> key;
  detail::HookList hooks;

  static void arm(const std::shared_ptr<State>& s, Clock::duration d) {
    std::weak_ptr<State> weak = s;
    // Each arming gets its own number, which the callback must match in fire(). The caller holds
    // s->mu, so the callback cannot run its check before the key is stored.
    const std::uint64_t gen = ++s->generation;
    s->armed = true;
    s->stopped = false;
    s->key = detail::scheduleAt(Clock::now() + d, [weak, gen] {
      if (auto st = weak.lock()) st->fire(gen);
    });
  }

  void fire(std::uint64_t gen) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!armed || gen != generation) return;
      armed = false;
      fired = true;
      // The entry has left the queue, so there is nothing left for stop() or reset() to cancel.
      key.reset();
    }
    hooks.fire(false);
  }
};

Timer::Timer(Clock::duration d) : s_(std::make_shared<State>()) {
  std::lock_guard<std::mutex> g(s_->mu);
  State::arm(s_, d);
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    stop();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool Timer::tryTake() {
  if (!s_) return false;
  std::lock_guard<std::mutex> g(s_->mu);
  // Reads and clears the flag in one locked step, so only one of several waiters gets the firing.
  return std::exchange(s_->fired, false);
}

bool Timer::wait(const Context& ctx) { return detail::waitForFiring(this, s_, ctx); }

bool Timer::stop() {
  if (!s_) return false;
  std::optional<detail::TimerKey> key;
  bool wasArmed = false;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    // Read before it is cleared: true means the callback had not yet marked the firing, and the
    // new generation now keeps it from doing so.
    wasArmed = s_->armed;
    s_->armed = false;
    s_->fired = false;
    s_->stopped = true;
    ++s_->generation;
    key.swap(s_->key);
  }
  if (key) detail::cancelScheduled(*key);
  // Wakes the waiters, which find stopped set and return false.
  s_->hooks.fire(false);
  return wasArmed;
}

bool Timer::reset(Clock::duration d) {
  if (!s_) return false;
  std::optional<detail::TimerKey> old;
  bool wasArmed = false;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    wasArmed = s_->armed;
    s_->fired = false;
    // The old key is taken out before arm() overwrites it; its entry is cancelled below, once the
    // mutex is free.
    old.swap(s_->key);
    State::arm(s_, d);
  }
  if (old) detail::cancelScheduled(*old);
  return wasArmed;
}

std::uint64_t Timer::addHook(std::function<void()> fn) { return s_ ? s_->hooks.add(std::move(fn)) : 0; }

void Timer::removeHook(std::uint64_t id) {
  if (s_ && id != 0) s_->hooks.remove(id, true);
}

}  // namespace velto
