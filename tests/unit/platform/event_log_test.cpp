// Which failed connection attempts reach the event log.
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::platform::eventlog {
namespace {

using namespace std::chrono_literals;

struct Step {
  char kind;  // 'F' a failed attempt, 'S' a success
  int at;     // seconds from the start
  // The gate's answer at this step: true when the event is to be written.
  bool written;
};

struct GateCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::vector<Step> steps;
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

// Three failures and a minute of outage, then once an hour.
TEST_P(GateTest, Decides) {
  ConnectionFailureGate gate(3, 60s, 1h);
  // The times are handed to the gate and not waited for, so an hour of outage costs no time.
  const Clock::time_point t0 = Clock::now();
  for (const Step& s : GetParam().steps) {
    // succeeded() takes no time, so for an 'S' step the seconds serve only the failure message.
    const bool written = s.kind == 'F' ? gate.failed(t0 + std::chrono::seconds(s.at)) : gate.succeeded();
    EXPECT_EQ(written, s.written) << s.kind << " at " << s.at << "s";
  }
}

// Count and duration must both be reached: three failures by 3s are too early, and the one at 60s
// is written. The hour runs from the last written failure, 70 + 3600 = 3670, so 3669 is held back.
// A success ends that wait too: in the last case the new run from 90s is written at 150s, only 80
// seconds after the write before.
INSTANTIATE_TEST_SUITE_P(
    Runs, GateTest,
    ::testing::Values(
        GateCase{"two_failures_are_not_enough_however_long", {{'F', 0, false}, {'F', 600, false}}},
        GateCase{"three_quick_failures_wait_for_the_minute",
                 {{'F', 0, false}, {'F', 1, false}, {'F', 3, false}, {'F', 59, false}, {'F', 60, true}}},
        GateCase{"third_failure_after_the_minute", {{'F', 0, false}, {'F', 30, false}, {'F', 70, true}}},
        GateCase{"then_at_most_once_an_hour",
                 {{'F', 0, false},
                  {'F', 30, false},
                  {'F', 70, true},
                  {'F', 600, false},
                  {'F', 3669, false},
                  {'F', 3670, true},
                  {'F', 3700, false}}},
        GateCase{"success_after_a_written_run_once",
                 {{'F', 0, false}, {'F', 30, false}, {'F', 70, true}, {'S', 80, true}, {'S', 90, false}}},
        GateCase{"success_after_an_unwritten_run_not_and_the_count_starts_again",
                 {{'F', 0, false},
                  {'F', 30, false},
                  {'S', 40, false},
                  {'F', 100, false},
                  {'F', 130, false},
                  {'F', 150, false},
                  {'F', 160, true}}},
        GateCase{"a_new_run_after_a_written_one_is_written_at_once_when_due",
                 {{'F', 0, false},
                  {'F', 30, false},
                  {'F', 70, true},
                  {'S', 80, true},
                  {'F', 90, false},
                  {'F', 120, false},
                  {'F', 150, true}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConnectionFailureGate, RunSoFar) {
  ConnectionFailureGate gate(3, 60s, 1h);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(gate.outage(t0), Clock::duration::zero());
  gate.failed(t0 + 5s);
  gate.failed(t0 + 20s);
  EXPECT_EQ(gate.failures(), 2);
  // Measured from the first failure of the run at 5s, not from t0 or the latest failure: 65 - 5 =
  // 60.
  EXPECT_EQ(gate.outage(t0 + 65s), 60s);
  gate.succeeded();
  EXPECT_EQ(gate.failures(), 0);
  // With no run under way the outage is zero, where the ended run would have given 65 seconds.
  EXPECT_EQ(gate.outage(t0 + 70s), Clock::duration::zero());
}

}  // namespace
}  // namespace velto::platform::eventlog
