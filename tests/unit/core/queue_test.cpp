/*
 * Checks a bounded first-in, first-out queue whose tryPush refuses an item instead of waiting and
 * whose pop waits for one. A waiting pop ends with an item, or with nullopt once the queue is
 * closed and drained or its context has ended. Closing stops new items but leaves those already
 * accepted to the consumers.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoUpToCapacity) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_TRUE(q.tryPush(3));
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.pop(), 1);
  // Taking 1 freed a place, so 5 is accepted and comes out behind 2 and 3.
  EXPECT_TRUE(q.tryPush(5));
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.tryPop(), 3);
  EXPECT_EQ(q.pop(), 5);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueue, RefusedItemIsLeftWithTheCaller) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.tryPush(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  EXPECT_FALSE(q.tryPush(std::move(second)));
  ASSERT_NE(second, nullptr);  // NOLINT(bugprone-use-after-move): not moved on refusal
  EXPECT_EQ(*second, 2);
  q.close();
  // Refusal by a closed queue must leave the pointer alone too, just as refusal by a full one
  // does.
  EXPECT_FALSE(q.tryPush(std::move(second)));
  EXPECT_NE(second, nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(BoundedQueue, CloseRefusesPushesAndDrainsBeforeReportingClosed) {
  BoundedQueue<int> q(5);
  ASSERT_TRUE(q.tryPush(1));
  ASSERT_TRUE(q.tryPush(2));
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueue, WaitingPopWakesOnPushCloseOrContextEnd) {
  enum class Event { Push, Close, Cancel };
  for (Event e : {Event::Push, Event::Close, Event::Cancel}) {
    SCOPED_TRACE(static_cast<int>(e));
    BoundedQueue<int> q(2);
    auto [ctx, cancel] = withCancel(Context());
    std::thread t([&, e, c = cancel] {
      // The pause lets the main thread reach pop first, so that the event has to wake it.
      std::this_thread::sleep_for(5ms);
      if (e == Event::Push) q.tryPush(7);
      if (e == Event::Close) q.close();
      if (e == Event::Cancel) c();
    });
    auto got = q.pop(ctx);
    t.join();
    EXPECT_EQ(got, e == Event::Push ? std::optional<int>(7) : std::nullopt);
  }
}

TEST(BoundedQueue, EndedContextWinsOverAWaitingItem) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.tryPush(1));
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  // The item was not lost: it stays in the queue for a later pop.
  EXPECT_EQ(q.size(), 1u);
}

// Producers that never wait and consumers bound by a context, as the job
// queue is used: every accepted item is taken exactly once.
TEST(BoundedQueue, ConcurrentProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  BoundedQueue<int> q(16);
  auto [ctx, cancel] = withCancel(Context());
  // One counter for each item. Producer p pushes p * 2000 + i, so producer 1 covers 2000 to 3999
  // and no two producers share a value.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> accepted{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, cx = ctx] {
      while (auto v = q.pop(cx)) ++seen[static_cast<std::size_t>(*v)];
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // A refused item is tried again until a consumer has made room, so all 8000 get through 16
      // places.
      for (int i = 0; i < kPerProducer; ++i) {
        while (!q.tryPush(p * kPerProducer + i)) std::this_thread::yield();
        ++accepted;
      }
    });
  }
  for (auto& t : producers) t.join();
  // Close only after the producers are joined: a closed queue refuses every push, and a producer
  // still at work would retry forever. The consumers drain the rest and then end on nullopt.
  q.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(accepted.load(), kProducers * kPerProducer);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  cancel();
}

}  // namespace
}  // namespace velto
