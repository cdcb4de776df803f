#include "app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/build_info.h"
#include "core/log.h"
#include "platform/event_log.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;

// Stands in for the service manager, which cannot run here: requests are
// queued by the test, status records are kept.
class ScriptedChannel : public svc::Channel {
 public:
  svc::ChangeRequest receive() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !requests_.empty(); });
    svc::ChangeRequest r;
    r.cmd = requests_.front();
    r.currentStatus = sent_.empty() ? svc::Status{} : sent_.back();
    requests_.pop_front();
    return r;
  }
  void send(const svc::Status& s) override {
    std::lock_guard lock(mu_);
    sent_.push_back(s);
    cv_.notify_all();
  }
  void request(std::uint32_t cmd) {
    std::lock_guard lock(mu_);
    requests_.push_back(cmd);
    cv_.notify_all();
  }
  // State and accepted controls of each record, a run of stop-pending
  // records (the handler repeats it while it waits) counted as one.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> states() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (auto& s : sent()) {
      if (s.state == svc::StateStopPending && !out.empty() && out.back().first == svc::StateStopPending) continue;
      out.emplace_back(s.state, s.controlsAccepted);
    }
    return out;
  }
  std::vector<svc::Status> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<svc::Status> stopPending() {
    std::vector<svc::Status> out;
    for (auto& s : sent()) {
      if (s.state == svc::StateStopPending) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> requests_;
  std::vector<svc::Status> sent_;
};

class Lines {
 public:
  Lines() {
    log::setSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  ~Lines() { log::setSink({}); }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (auto& l : get()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The events the handler reports, in order, instead of the system's log.
class Events {
 public:
  using Event = platform::eventlog::Event;
  using Entry = std::pair<Event, std::vector<std::string>>;
  Events() {
    platform::eventlog::setSink([this](Event e, const std::vector<std::string>& texts) {
      std::lock_guard lock(mu_);
      events_.emplace_back(e, texts);
    });
  }
  ~Events() { platform::eventlog::setSink({}); }
  std::vector<Entry> get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> events_;
};

// A run loop that blocks until its context ends, counting its runs. With
// holdShutdown its shutdown then lasts until the test releases it. The test
// waits for its task before it ends, also where the handler did not.
struct RunLoop {
  std::atomic<int> runs{0};
  std::atomic<bool> sawCancel{false};
  Error failWith;
  bool throwFirst = false;  // the first run throws
  bool holdShutdown = false;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool ended = false;
  bool noTask = false;  // the handler starts no task (bad configuration)

  std::function<Error(const Context&, const Config&)> fn() {
    return [this](const Context& ctx, const Config&) -> Error {
      if (++runs == 1 && throwFirst) throw std::runtime_error("broker library broke");
      if (failWith) return failWith;
      ctx.wait();
      sawCancel = true;
      if (holdShutdown) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
      }
      log::print("run loop shut down");
      return {};
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  bool hasEnded() {
    std::lock_guard lock(mu);
    return ended;
  }
  ~RunLoop() {
    release();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended || noTask; });
  }
};

ServiceOptions options(RunLoop& loop) {
  ServiceOptions o;
  o.getConfig = [] { return Result<Config>(Config{"t", "pohoda", "dir", "", false, false}); };
  o.start = loop.fn();
  o.restartDelay = 10ms;
  o.maxRestartDelay = 40ms;
  o.stopCheckInterval = 5ms;
  o.runLoopEnded = [&loop] { loop.end(); };
  return o;
}

// Where a line is in the log; -1 when it is not.
int indexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(5ms);
  return p();
}

using StateList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ServiceHandler, StopOrShutdownEndsWithZero) {
  for (std::uint32_t control : {svc::ControlStop, svc::ControlShutdown}) {
    Lines lines;
    Events events;
    RunLoop loop;
    ScriptedChannel ch;
    ch.request(control);  // right after start
    const svc::ExitResult r = Execute(ch, options(loop));
    EXPECT_TRUE(r.serviceSpecific);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {3, 0}}));
    EXPECT_EQ(lines.count("Service stopping..."), 1);
    EXPECT_EQ(lines.count("Service stopped"), 1);
    EXPECT_EQ(events.get(), (std::vector<Events::Entry>{
                                {Events::Event::ServiceStarted, {build::Version, build::BuildTime}},
                                {Events::Event::ServiceStopped, {}}}));
    // The run loop's context is cancelled and its task has ended.
    EXPECT_TRUE(loop.sawCancel);
    EXPECT_TRUE(loop.hasEnded());
  }
}

TEST(ServiceHandler, InterrogateAndUnknownControls) {
  Lines lines;
  RunLoop loop;
  ScriptedChannel ch;
  ch.request(svc::ControlInterrogate);
  ch.request(2);  // pause: not accepted
  ch.request(svc::ControlStop);
  Execute(ch, options(loop));
  // The interrogation is answered with the running status, unchanged.
  EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {4, 5}, {3, 0}}));
  EXPECT_EQ(lines.count("Unexpected service control request: 2"), 1);
  const auto l = lines.get();
  EXPECT_EQ(l[0].rfind("Service starting... (Version: ", 0), 0u);
  EXPECT_EQ(l[1], "Service is running");
}

TEST(ServiceHandler, InvalidConfigurationStopsWithServiceSpecificOne) {
  Lines lines;
  Events events;
  RunLoop loop;
  ScriptedChannel ch;
  loop.noTask = true;
  auto o = options(loop);
  o.getConfig = [] { return Result<Config>(Error::make("configuration validation failed: driver is required")); };
  const svc::ExitResult r = Execute(ch, o);
  EXPECT_TRUE(r.serviceSpecific);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {3, 0}}));
  EXPECT_EQ(lines.count("Failed to get config: configuration validation failed: driver is required"), 1);
  // Its text in the event: the administrator's only view of it.
  EXPECT_EQ(events.get(), (std::vector<Events::Entry>{
                              {Events::Event::ServiceStarted, {build::Version, build::BuildTime}},
                              {Events::Event::ConfigError, {"configuration validation failed: driver is required"}}}));
  EXPECT_EQ(loop.runs, 0);
}

TEST(ServiceHandler, FailedRunLoopIsRestartedUntilStopped) {
  Lines lines;
  RunLoop loop;
  loop.failWith = Error::make("unexpected status code: 401, with error map[]");
  ScriptedChannel ch;
  std::thread stopper([&] {
    eventually([&] { return loop.runs >= 3; });
    ch.request(svc::ControlStop);
  });
  const svc::ExitResult r = Execute(ch, options(loop));
  stopper.join();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_GE(lines.count("Service failed: unexpected status code: 401, with error map[]"), 3);
  // The pause doubles up to its limit: 10ms, 20ms, 40ms, 40ms...
  EXPECT_EQ(lines.count("Restarting the gateway in 10ms"), 1);
  EXPECT_EQ(lines.count("Restarting the gateway in 20ms"), 1);
  // Reported states are untouched by the failures.
  EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {3, 0}}));
  const int runs = loop.runs;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.runs, runs);  // no restart after the stop
}

// The run loop runs on a thread of its own: an exception ending it is a
// failed run like any other, restarted after the pause.
TEST(ServiceHandler, RunLoopThatThrowsIsRestarted) {
  Lines lines;
  RunLoop loop;
  loop.throwFirst = true;
  ScriptedChannel ch;
  std::thread stopper([&] {
    eventually([&] { return loop.runs >= 2; });
    ch.request(svc::ControlStop);
  });
  const svc::ExitResult r = Execute(ch, options(loop));
  stopper.join();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(lines.count("Service failed: run loop: broker library broke"), 1);
  EXPECT_EQ(lines.count("Restarting the gateway in 10ms"), 1);
  EXPECT_TRUE(loop.sawCancel);
}

// A stop waits for the run loop's shutdown (its jobs reported, their uploads
// ended), reporting stop pending with a rising check point until it is over.
TEST(ServiceHandler, StopWaitsForTheRunLoopsShutdown) {
  Lines lines;
  RunLoop loop;
  loop.holdShutdown = true;
  ScriptedChannel ch;
  auto o = options(loop);
  o.stopWaitLimit = 10min;
  ch.request(svc::ControlStop);
  std::atomic<bool> returned{false};
  svc::ExitResult r{false, 99};
  std::thread handler([&] {
    r = Execute(ch, o);
    returned = true;
  });
  // Several reports while the run loop is still shutting down.
  const bool reported = eventually([&] { return ch.stopPending().size() >= 4; });
  EXPECT_TRUE(reported);
  EXPECT_FALSE(returned);
  EXPECT_EQ(lines.count("Service stopped"), 0);
  loop.release();
  handler.join();

  EXPECT_TRUE(r.serviceSpecific);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {3, 0}}));
  const auto pending = ch.stopPending();
  ASSERT_GE(pending.size(), 5u);
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].checkPoint, i + 1) << i;
    // The last one says no more waiting: stopped follows.
    const auto hint = i + 1 < pending.size() ? std::chrono::milliseconds(serviceStopWaitHint).count() : 0;
    EXPECT_EQ(pending[i].waitHint, hint) << i;
  }
  const auto l = lines.get();
  const int stopping = indexOf(l, "Service stopping...");
  const int shutDown = indexOf(l, "run loop shut down");
  const int stopped = indexOf(l, "Service stopped");
  EXPECT_GE(stopping, 0);
  EXPECT_LT(stopping, shutDown);
  EXPECT_LT(shutDown, stopped);
  EXPECT_EQ(lines.count("Warning: "), 0);
}

// A run loop that does not end keeps the service in stop pending only up to
// the limit.
TEST(ServiceHandler, StopWaitIsBounded) {
  Lines lines;
  RunLoop loop;
  loop.holdShutdown = true;  // released only when the test ends
  ScriptedChannel ch;
  auto o = options(loop);
  o.stopWaitLimit = 50ms;
  ch.request(svc::ControlStop);
  const svc::ExitResult r = Execute(ch, o);
  EXPECT_TRUE(r.serviceSpecific);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_FALSE(loop.hasEnded());
  const auto l = lines.get();
  const int warning = indexOf(l, "Warning: The gateway did not finish shutting down within 50ms, stopping anyway");
  EXPECT_GE(warning, 0);
  EXPECT_LT(warning, indexOf(l, "Service stopped"));
  EXPECT_EQ(indexOf(l, "run loop shut down"), -1);
  EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {3, 0}}));
  EXPECT_EQ(ch.stopPending().back().waitHint, 0u);
}

// A stop during the pause between two attempts of a failed run loop ends the
// pause: the handler's wait ends with it, not at its limit.
TEST(ServiceHandler, StopEndsTheRestartPause) {
  Lines lines;
  RunLoop loop;
  loop.failWith = Error::make("unexpected status code: 503, with error map[]");
  ScriptedChannel ch;
  auto o = options(loop);
  o.restartDelay = 1h;
  o.stopWaitLimit = 30s;
  std::thread stopper([&] {
    eventually([&] { return lines.count("Restarting the gateway in 1h0m0s") == 1; });
    ch.request(svc::ControlStop);
  });
  const svc::ExitResult r = Execute(ch, o);
  stopper.join();
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(loop.hasEnded());
  EXPECT_EQ(loop.runs, 1);
  EXPECT_EQ(lines.count("Warning: "), 0);
}

}  // namespace
}  // namespace velto
