#include "platform/signals.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/callback_fault.h"
#include "install/log_lines.h"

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

std::atomic<int> gPassedOn{0};

BOOL WINAPI takeWhatIsPassedOn(DWORD) {
  ++gPassedOn;
  return TRUE;
}

// A handler that throws does not take the event: the next handler gets it
// (here the test's, instead of the default one that ends the process).
TEST(WinSignalWatch, AFailingHandlerPassesCtrlCOn) {
  ASSERT_TRUE(::SetConsoleCtrlHandler(takeWhatIsPassedOn, TRUE));
  velto::testing::LogLines log;
  bool sent = false;
  {
    auto w = SignalWatch::start({Signal::Interrupt});
    ASSERT_TRUE(w.ok()) << w.error().message();
    velto::testing::CallbackFault fault("console control handler");
    sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    if (sent) {
      for (int i = 0; i < 500 && gPassedOn == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(gPassedOn.load(), 1);
      EXPECT_FALSE((*w)->waitFor(200ms).has_value());
      EXPECT_THAT(log.lines(),
                  ::testing::Contains("console control handler: caught an exception: injected fault in console control handler"));
    }
  }
  ::SetConsoleCtrlHandler(takeWhatIsPassedOn, FALSE);
  if (!sent) GTEST_SKIP() << "no console to send Ctrl+C to";
}

}  // namespace
}  // namespace velto::platform
