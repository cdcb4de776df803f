#include "platform/signals.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

TEST(WinSignalWatch, TerminateIsNotWatchedOnWindows) {
  auto w = SignalWatch::start({Signal::Interrupt, Signal::Terminate});
  EXPECT_FALSE(w.ok());
  // The refused start left nothing behind.
  auto again = SignalWatch::start({Signal::Interrupt});
  EXPECT_TRUE(again.ok());
}

// Needs a console: under Wine, run from a terminal (or script(1)).
TEST(WinSignalWatch, CtrlCInterruptsOnce) {
  std::atomic<int> calls{0};
  auto w = SignalWatch::start({Signal::Interrupt}, [&](Signal) { ++calls; });
  ASSERT_TRUE(w.ok()) << w.error().message();
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) GTEST_SKIP() << "no console to send Ctrl+C to";
  EXPECT_EQ((*w)->waitFor(5s), Signal::Interrupt);
  // A second Ctrl+C (and Ctrl+Break where the console can send it to the
  // group) is swallowed: the process lives on and the callback ran once.
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
  std::this_thread::sleep_for(200ms);
  w->reset();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velto::platform
