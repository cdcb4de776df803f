/*
 * Tests cancellation contexts: how an end spreads from parent to child, which reason is kept, and
 * how waiting threads and callbacks learn of it. Hooks from onDone run before the cancelling call
 * returns, whereas afterDone callbacks run on a thread of their own, so the two kinds need
 * different synchronisation here. Gates and joins fix the order of events where possible; short
 * sleeps only give wrong behaviour time to show itself.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>


namespace velto {
namespace {

using namespace std::chrono_literals;

// A one-shot gate a test thread can wait on.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is checked before sleeping, so a gate opened earlier lets the waiter straight
    // through.
    cv_.wait(lk, [&] { return open_; });
  }
  bool isOpen() {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Context, ErrorTextsAndKinds) {
  EXPECT_EQ(contextCanceledError().message(), "context canceled");
  EXPECT_EQ(contextCanceledError().kind(), ErrorKind::Canceled);
  EXPECT_EQ(deadlineExceededError().message(), "context deadline exceeded");
  EXPECT_EQ(deadlineExceededError().kind(), ErrorKind::DeadlineExceeded);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  // False means that the time ran out and the context had not ended.
  EXPECT_FALSE(bg.waitFor(1ms));
  bool called = false;
  DoneHook h = bg.onDone([&] { called = true; });
  EXPECT_FALSE(called);
}

// The tree is root with children mid and sibling, and leaf under mid. Cancelling mid must reach
// down to leaf but neither up to root nor across to sibling.
TEST(Context, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [root, cancelRoot] = withCancel(Context());
  auto [mid, cancelMid] = withCancel(root);
  auto [leaf, cancelLeaf] = withCancel(mid);
  auto [sibling, cancelSibling] = withCancel(root);

  cancelMid();
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  EXPECT_EQ(leaf.err().message(), "context canceled");
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  cancelRoot();
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(sibling.err().is(ErrorKind::Canceled));

  // Idempotent, and a later cancel does not change why it ended.
  cancelMid();
  cancelLeaf();
  EXPECT_EQ(mid.err().kind(), ErrorKind::Canceled);
}

TEST(Context, ChildOfEndedParentEndsAtOnceWithParentsError) {
  // A negative timeout puts the deadline in the past, so the parent has ended before any waiting.
  auto [parent, cancel] = withTimeout(Context(), -1s);
  ASSERT_TRUE(parent.done());
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child.done());
  // The child takes over the parent's reason and does not report a cancellation of its own.
  EXPECT_EQ(child.err().message(), "context deadline exceeded");
  cancel();
  cancelChild();
}

TEST(Context, DeadlineEndsTheContextWithoutAnyoneCancelling) {
  auto [ctx, cancel] = withTimeout(Context(), 200ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  // Ended already only if the deadline has really passed (a busy machine
  // may take that long to get here).
  const bool doneEarly = ctx.done();
  // The state was sampled before this clock reading. If the deadline is still ahead now, it was
  // ahead then too, and an ended context would be an error.
  if (Clock::now() < *ctx.deadline()) {
    EXPECT_FALSE(doneEarly);
  }
  ctx.wait();
  EXPECT_GE(Clock::now(), *ctx.deadline());
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx.err().kind(), ErrorKind::DeadlineExceeded);
  cancel();  // after the deadline: no change
  EXPECT_EQ(ctx.err().kind(), ErrorKind::DeadlineExceeded);
}

TEST(Context, EarlierParentDeadlineWins) {
  auto [parent, cancelParent] = withTimeout(Context(), 20ms);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  // The child asks for an hour but is held to the parent's 20 ms, so both report the same instant.
  EXPECT_EQ(child.deadline(), parent.deadline());
  child.wait();
  EXPECT_EQ(child.err().kind(), ErrorKind::DeadlineExceeded);

  // A child with the earlier deadline keeps its own.
  auto [p2, c2] = withTimeout(Context(), 1h);
  auto [ch2, cc2] = withTimeout(p2, 1min);
  EXPECT_LT(*ch2.deadline(), *p2.deadline());
  // withCancel sets no deadline, so the nearest one above, one minute, shows through.
  auto [plain, cp] = withCancel(ch2);
  EXPECT_EQ(plain.deadline(), ch2.deadline());
  cancelParent();
  cancelChild();
  c2();
  cc2();
  cp();
}

TEST(Context, CancelBeforeDeadlineStaysCanceled) {
  auto [ctx, cancel] = withTimeout(Context(), 10ms);
  cancel();
  // Sleeps well past the 10 ms deadline: when it passes, it must not overwrite the earlier reason.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ctx.err().message(), "context canceled");
}

TEST(Context, WaitForTellsWhetherItEnded) {
  auto [ctx, cancel] = withCancel(Context());
  EXPECT_FALSE(ctx.waitFor(5ms));
  std::thread t([c = cancel] { c(); });
  // The hour is only an upper bound; the wait ends as soon as the other thread cancels.
  EXPECT_TRUE(ctx.waitFor(1h));
  t.join();
}

// The result tells the two events apart: true when the condition holds, false when the context
// ended without it.
TEST(Context, WaitWithConditionReturnsOnEitherEvent) {
  struct Case {
    const char* name;
    bool makePredTrue;  // else cancel
    bool result;
  };
  for (const Case& c : {Case{"pred", true, true}, Case{"cancel", false, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = withCancel(Context());
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread t([&, cancelFn = cancel] {
      std::this_thread::sleep_for(5ms);
      if (c.makePredTrue) {
        std::lock_guard<std::mutex> g(m);
        ready = true;
        cv.notify_all();
      } else {
        // This branch neither takes the mutex nor signals the condition variable, so the context
        // itself has to wake the waiter.
        cancelFn();
      }
    });
    std::unique_lock<std::mutex> lk(m);
    EXPECT_EQ(ctx.wait(lk, cv, [&] { return ready; }), c.result);
    // As with a plain condition variable, the caller gets its lock back whichever event ended the
    // wait.
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    t.join();
  }
}

TEST(Context, WaitWithConditionOnEndedContext) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  EXPECT_FALSE(ctx.wait(lk, cv, [] { return false; }));
  EXPECT_TRUE(ctx.wait(lk, cv, [] { return true; }));  // a ready condition wins
}

TEST(Context, OnDoneRunsOnceOnEndAndNotAfterReset) {
  auto [ctx, cancel] = withCancel(Context());
  int calls = 0, removedCalls = 0;
  DoneHook kept = ctx.onDone([&] { ++calls; });
  DoneHook removed = ctx.onDone([&] { ++removedCalls; });
  // reset returns true when it removed the hook before any call, and false once the call has been
  // made.
  EXPECT_TRUE(removed.reset());
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removedCalls, 0);
  EXPECT_FALSE(kept.reset());  // already called

  int late = 0;
  DoneHook h = ctx.onDone([&] { ++late; });  // already ended: at once
  EXPECT_EQ(late, 1);
}

// After reset returns, the hook must no longer be running, because its owner may then destroy what
// it captured.
TEST(Context, OnDoneResetWaitsForACallInProgress) {
  auto [ctx, cancel] = withCancel(Context());
  Gate started, release;
  std::atomic<bool> finished{false};
  DoneHook hook = ctx.onDone([&] {
    started.open();
    release.wait();
    finished = true;
  });
  // The hook runs inside the cancelling call and blocks on the gate, so cancelling from this
  // thread would never get as far as opening it.
  std::thread canceller([c = cancel] { c(); });
  started.wait();
  std::atomic<bool> finishedSeenByReset{false};
  std::thread resetter([&] {
    hook.reset();
    // Sampled straight after reset: had reset returned while the hook was still held, this would
    // store false.
    finishedSeenByReset = finished.load();
  });
  std::this_thread::sleep_for(10ms);  // room for a wrong early return
  release.open();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finishedSeenByReset);
}

TEST(Context, AfterDoneRunsOnItsOwnThread) {
  auto [ctx, cancel] = withCancel(Context());
  Gate ran;
  std::thread::id runner;
  AfterDone a = ctx.afterDone([&] {
    runner = std::this_thread::get_id();
    ran.open();
  });
  cancel();
  // The gate's mutex also makes the thread id written by the callback visible here.
  ran.wait();
  EXPECT_FALSE(a.stop());  // it ran
  EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(Context, AfterDoneStopBeforeEndPreventsTheCall) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<int> calls{0};
  AfterDone a = ctx.afterDone([&] { ++calls; });
  EXPECT_TRUE(a.stop());
  // The first stop already prevented the call, so the second has nothing left to prevent and
  // returns false.
  EXPECT_FALSE(a.stop());
  {
    AfterDone dropped = ctx.afterDone([&] { ++calls; });  // stopped by its destructor
  }
  cancel();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Context, AfterDoneStopWaitsForARunningCallback) {
  auto [ctx, cancel] = withCancel(Context());
  Gate started, release;
  std::atomic<bool> finished{false};
  AfterDone a = ctx.afterDone([&] {
    started.open();
    release.wait();
    finished = true;
  });
  cancel();
  started.wait();
  // stop blocks this thread until the callback ends, so another one must open the gate. Its delay
  // lets stop begin while the callback is still held.
  std::thread opener([&] {
    std::this_thread::sleep_for(10ms);
    release.open();
  });
  EXPECT_FALSE(a.stop());
  EXPECT_TRUE(finished.load());
  opener.join();
}

TEST(Context, AfterDoneMayStopItselfAndMayBeReleased) {
  auto [ctx, cancel] = withCancel(Context());
  Gate selfDone, releasedRan;
  AfterDone self;
  std::mutex m;
  {
    // Held while the handle is assigned, so the callback cannot read it half written.
    std::lock_guard<std::mutex> g(m);
    self = ctx.afterDone([&] {
      std::lock_guard<std::mutex> g2(m);
      self.stop();  // from inside: must not wait for itself
      selfDone.open();
    });
  }
  // The handle is a temporary that would stop the callback on destruction; release gives up that
  // hold so the callback still runs.
  ctx.afterDone([&] { releasedRan.open(); }).release();
  cancel();
  selfDone.wait();
  releasedRan.wait();
  // The callback opens its gate while holding this mutex, so taking it waits until the callback
  // has let go of the handle.
  std::lock_guard<std::mutex> g(m);
  EXPECT_FALSE(self.stop());
}

TEST(Context, AfterDoneOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  Gate ran;
  AfterDone a = ctx.afterDone([&] { ran.open(); });
  ran.wait();
  EXPECT_TRUE(ran.isOpen());
}

// Children derived, ended and dropped on many threads while the parent is
// cancelled from several: every child that still exists ends, exactly once.
TEST(Context, ConcurrentDeriveAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = withCancel(Context());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    std::vector<Context> kept[4];
    std::vector<DoneHook> hooks[4];
    for (int t = 0; t < 4; ++t) {
      // Each thread appends only to its own slot of the two arrays, so the vectors need no lock.
      threads.emplace_back([&, t, r = root] {
        for (int i = 0; i < 50; ++i) {
          auto [c, cancel] = withTimeout(r, (i % 3 == 0) ? 1ms : 1h);
          // The even half of the 50 children is kept, 25 per thread and 100 per round. Children 5,
          // 15, 25, 35 and 45 are cancelled by hand, and the other odd ones are simply dropped.
          if (i % 2 == 0) {
            kept[t].push_back(c);
            hooks[t].push_back(c.onDone([&] { ++ended; }));
          } else if (i % 5 == 0) {
            cancel();
          }
        }
      });
    }
    // Two cancels race with each other and with the threads still deriving. A child made after the
    // root ended must end at once.
    std::thread c1([c = cancelRoot] { c(); });
    std::thread c2([c = cancelRoot] { c(); });
    for (auto& th : threads) th.join();
    c1.join();
    c2.join();
    int count = 0;
    for (auto& v : kept) {
      for (auto& c : v) {
        EXPECT_TRUE(c.done());
        ++count;
      }
    }
    // Fewer calls than children would mean a missed hook, more would mean one called twice.
    EXPECT_EQ(ended.load(), count);
  }
}

}  // namespace
}  // namespace velto
