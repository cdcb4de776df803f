/*
 * Checks that SignalWatch takes over SIGINT and SIGTERM and hands them on as Signal values,
 * through a callback and through wait or waitFor. The tests send real signals to their own
 * process, so a watch must be alive at that moment. Only one can exist at a time, and its end puts
 * the earlier handling back.
 */
#include "platform/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// Returns the handler now installed for the signal. With a null new action sigaction only reads,
// so asking changes nothing.
void (*currentHandler(int sig))(int) {
  struct sigaction act {};
  ::sigaction(sig, nullptr, &act);
  return act.sa_handler;
}

TEST(SignalWatch, FirstInterruptRunsTheCallbackOnceAndLaterOnesAreSwallowed) {
  std::atomic<int> calls{0};
  auto w = SignalWatch::start({Signal::Interrupt}, [&](Signal s) {
    EXPECT_EQ(s, Signal::Interrupt);
    ++calls;
  });
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ((*w)->waitFor(10ms), std::nullopt);

  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ((*w)->wait(), Signal::Interrupt);
  ASSERT_EQ(::raise(SIGINT), 0);  // would end the process without the watch
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  w->reset();  // joins the watch thread: every byte has been read
  // Three interrupts were sent and one callback is expected. The count is final only because the
  // reset above has joined the thread.
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWatch, WaitsForTerminate) {
  auto w = SignalWatch::start({Signal::Interrupt, Signal::Terminate});
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ((*w)->waitFor(5s), Signal::Terminate);
}

TEST(SignalWatch, PutsThePreviousDispositionBack) {
  ::signal(SIGTERM, SIG_IGN);
  {
    auto w = SignalWatch::start({Signal::Terminate});
    ASSERT_TRUE(w.ok());
    EXPECT_NE(currentHandler(SIGTERM), SIG_IGN);
  }
  EXPECT_EQ(currentHandler(SIGTERM), SIG_IGN);
  ::signal(SIGTERM, SIG_DFL);
}

TEST(SignalWatch, OneAtATimeAndANewOneStartsClean) {
  {
    auto w = SignalWatch::start({Signal::Interrupt});
    ASSERT_TRUE(w.ok());
    auto second = SignalWatch::start({Signal::Terminate});
    EXPECT_FALSE(second.ok());
    ASSERT_EQ(::raise(SIGINT), 0);
    // Taking the signal here makes sure that the first watch has seen it before the scope ends.
    EXPECT_EQ((*w)->waitFor(5s), Signal::Interrupt);
  }
  // The signal seen by the old watch is not delivered to the next one.
  auto w = SignalWatch::start({Signal::Interrupt});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->waitFor(50ms), std::nullopt);
}

}  // namespace
}  // namespace velto::platform
