/*
 * Checks the wrappers that keep exceptions from leaving a callback. guardCallback turns a throw
 * into a given failure value, a log line and an optional report to a handler, while guardTask
 * turns it into an Error. The last tests follow the same protection through the timer thread and
 * the after-done threads, where the evidence is a log line and the fact that later work still
 * runs.
 */
#include "core/callback_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/callback_fault.h"
#include "core/context.h"
#include "core/timer.h"
#include "install/log_lines.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

struct Thrown {
  const char* name;
  std::function<void()> raise;
  std::string text;
};

TEST(CallbackGuard, CatchesEveryExceptionLogsItAndReturnsTheFailureValue) {
  // The int stands for anything not derived from std::exception: it has no text to offer, so
  // "unknown error" is reported. The bad_alloc text differs between standard libraries and is
  // therefore asked for, not spelled out.
  const Thrown cases[] = {
      {"std::exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"not an std::exception", [] { throw 42; }, "unknown error"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines log;
    std::string reported;
    const int got = guardCallback(
        "write callback", -1,
        [&]() -> int {
          c.raise();
          return 7;
        },
        [&](const std::string& text) { reported = text; });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(reported, c.text);
    EXPECT_THAT(log.lines(), Contains("write callback: caught an exception: " + c.text));
  }
}

TEST(CallbackGuard, PassesTheBodysValueWhenNothingIsThrown) {
  testing::LogLines log;
  EXPECT_EQ(guardCallback("cb", -1, [] { return 7; }), 7);
  // Without a failure value the guard returns a bool: true when the body finished, false when it
  // threw.
  EXPECT_TRUE(guardCallback("cb", [] {}));
  EXPECT_FALSE(guardCallback("cb", [] { throw std::runtime_error("x"); }));
  EXPECT_EQ(guardTask("cb", [] { return Error::make("its own failure"); }).message(), "its own failure");
  EXPECT_FALSE(guardTask("cb", [] { return Error(); }));
  // Of the five calls above only the one that threw is logged; an Error returned normally by a
  // task is not.
  EXPECT_EQ(log.lines().size(), 1u);
}

// The handler runs inside the guard's protection too, so its own exception does not replace the
// failure value or escape.
TEST(CallbackGuard, AFailingFailureHandlerStillGivesTheFailureValue) {
  testing::LogLines log;
  EXPECT_EQ(guardCallback(
                "cb", 0, []() -> int { throw std::runtime_error("first"); },
                [](const std::string&) { throw std::runtime_error("second"); }),
            0);
}

TEST(CallbackGuard, TaskErrorNamesTheTaskAndTheException) {
  testing::LogLines log;
  const Error err = guardTask("query task", []() -> Error { throw std::runtime_error("bad cell"); });
  EXPECT_EQ(err.message(), "query task: bad cell");
}

TEST(CallbackGuard, AnArmedFaultThrowsInThatCallbackOnceOnly) {
  testing::LogLines log;
  {
    testing::CallbackFault fault("header callback");
    // The fault is matched by name, so another callback runs undisturbed and does not use it up.
    EXPECT_EQ(guardCallback("write callback", 0, [] { return 1; }), 1);
    std::string reported;
    EXPECT_EQ(guardCallback("header callback", 0, [] { return 1; }, [&](const std::string& t) { reported = t; }), 0);
    EXPECT_EQ(reported, "injected fault in header callback");
    // Its next run only.
    EXPECT_EQ(guardCallback("header callback", 0, [] { return 1; }), 1);
  }
  EXPECT_EQ(guardCallback("header callback", 0, [] { return 1; }), 1);
}

// The process-wide timer thread and the after-done threads run callbacks
// that others give them: one that throws must leave them working.
TEST(CallbackGuard, TimerThreadOutlivesAThrowingCallback) {
  testing::LogLines log;
  // Due earlier than the second callback, so when that one signals, this one has already thrown
  // and been logged.
  detail::scheduleAt(Clock::now(), [] { throw std::runtime_error("timer body"); });
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  detail::scheduleAt(Clock::now() + 1ms, [&] {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
  EXPECT_THAT(log.lines(), Contains("timer callback: caught an exception: timer body"));
}

TEST(CallbackGuard, AfterDoneCallbackThatThrowsIsLogged) {
  testing::LogLines log;
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> reached{false};
  AfterDone hook = ctx.afterDone([&] {
    reached = true;
    throw std::runtime_error("hook body");
  });
  cancel();
  // Waits up to 1000 times 10 ms, about 10 s, for the callback to start. Stopping before that
  // could prevent the call altogether.
  for (int i = 0; i < 1000 && !reached; ++i) std::this_thread::sleep_for(10ms);
  // The flag is set before the throw, so the log line may not exist yet when the loop ends; it
  // does once stop returns.
  hook.stop();  // waits for the running callback to end
  EXPECT_TRUE(reached);
  EXPECT_THAT(log.lines(), Contains("after-done callback: caught an exception: hook body"));
}

}  // namespace
}  // namespace velto
