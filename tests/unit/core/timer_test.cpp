#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksRepeatedlyAndNotAtOnce) {
  const auto start = Clock::now();
  Ticker t(5ms);
  // No tick at once (unless a busy machine took the whole period to get here).
  const bool early = t.tryTake();
  if (Clock::now() - start < 5ms) {
    EXPECT_FALSE(early);
  }
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(t.wait());
    EXPECT_GE(Clock::now() - start, i * 5ms);
  }
}

TEST(Ticker, AtMostOneTickWaits) {
  Ticker t(30ms);
  std::this_thread::sleep_for(200ms);  // several ticks fall due unconsumed
  EXPECT_TRUE(t.tryTake());
  EXPECT_FALSE(t.tryTake());
}

TEST(Ticker, ContextEndWinsAndEndsTheWait) {
  Ticker t(1h);
  auto [ctx, cancel] = withTimeout(Context(), 10ms);
  EXPECT_FALSE(t.wait(ctx));
  EXPECT_TRUE(ctx.done());

  // A tick that is waiting does not beat an ended context.
  Ticker fast(1ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fast.wait(ctx));
  EXPECT_TRUE(fast.tryTake());
  cancel();
}

TEST(Ticker, StopEndsWaitsAndTicks) {
  Ticker t(1h);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = t.wait() ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  t.stop();
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  Ticker fast(2ms);
  std::this_thread::sleep_for(10ms);
  fast.stop();  // also drops the tick that was waiting
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fast.tryTake());
  EXPECT_FALSE(fast.wait());
}

TEST(Ticker, ResetChangesThePeriod) {
  Ticker t(1h);
  t.reset(2ms);
  EXPECT_TRUE(t.wait());
  t.stop();
  t.reset(2ms);  // a stopped ticker runs again
  EXPECT_TRUE(t.wait());
}

TEST(Ticker, MovedTickerKeepsTicking) {
  Ticker a(2ms);
  Ticker b(std::move(a));
  EXPECT_TRUE(b.wait());
  EXPECT_FALSE(a.wait());  // NOLINT(bugprone-use-after-move): an empty handle
}

TEST(Timer, FiresOnce) {
  const auto start = Clock::now();
  Timer t(10ms);
  EXPECT_TRUE(t.wait());
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_FALSE(t.tryTake());
  auto [ctx, cancel] = withTimeout(Context(), 20ms);
  EXPECT_FALSE(t.wait(ctx));  // no second firing
  EXPECT_FALSE(t.stop());     // it had fired
  cancel();
}

TEST(Timer, StopBeforeFiring) {
  Timer t(5ms);
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.stop());
  std::this_thread::sleep_for(15ms);
  EXPECT_FALSE(t.tryTake());
  EXPECT_FALSE(t.wait());  // stopped: does not block
}

TEST(Timer, StopWakesAWaiter) {
  Timer t(1h);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = t.wait() ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t.stop());
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Timer, ResetRearms) {
  Timer t(1h);
  EXPECT_TRUE(t.reset(2ms));
  EXPECT_TRUE(t.wait());
  EXPECT_FALSE(t.reset(2ms));  // it had fired
  EXPECT_TRUE(t.wait());
  t.stop();
  t.reset(2ms);
  EXPECT_TRUE(t.wait());
}

TEST(WaitAny, TakesWhicheverFiresFirst) {
  {
    Ticker tick(2ms);
    Timer limit(1h);
    EXPECT_EQ(waitAny(Context(), {&tick, &limit}), std::optional<std::size_t>(0));
  }
  {
    Ticker tick(1h);
    Timer limit(2ms);
    EXPECT_EQ(waitAny(Context(), {&tick, &limit}), std::optional<std::size_t>(1));
    EXPECT_FALSE(limit.tryTake());  // the firing was taken
  }
  {
    Ticker tick(1h);
    Timer limit(1h);
    auto [ctx, cancel] = withTimeout(Context(), 5ms);
    EXPECT_EQ(waitAny(ctx, {&tick, &limit}), std::nullopt);
    cancel();
  }
}

// The shape of a bounded shutdown wait: check on every tick until the limit.
TEST(WaitAny, TickerUntilTimerFires) {
  Ticker tick(1ms);
  Timer limit(30ms);
  int ticks = 0;
  for (;;) {
    auto which = waitAny(Context(), {&tick, &limit});
    ASSERT_TRUE(which.has_value());
    if (*which == 1) break;
    ++ticks;
    ASSERT_LT(ticks, 100000);
  }
  EXPECT_FALSE(limit.tryTake());
}

// Many short tickers and timers with their own waiters at once: every
// waiter gets what it waits for.
TEST(Ticker, ManyAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      Ticker t(std::chrono::milliseconds(1 + i % 4));
      Timer once(std::chrono::milliseconds(1 + i % 3));
      bool good = once.wait();
      for (int k = 0; k < 5; ++k) good = t.wait() && good;
      if (good) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);
}

}  // namespace
}  // namespace velto
