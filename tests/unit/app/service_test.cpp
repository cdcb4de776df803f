#include "app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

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
  std::vector<std::pair<std::uint32_t, std::uint32_t>> states() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (auto& s : sent_) out.emplace_back(s.state, s.controlsAccepted);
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

// A run loop that blocks until its context ends, counting its runs. The
// handler does not wait for its task; the test does, before it ends.
struct RunLoop {
  std::atomic<int> runs{0};
  std::atomic<bool> sawCancel{false};
  Error failWith;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool noTask = false;  // the handler starts no task (bad configuration)

  std::function<Error(const Context&, const Config&)> fn() {
    return [this](const Context& ctx, const Config&) -> Error {
      ++runs;
      if (failWith) return failWith;
      ctx.wait();
      sawCancel = true;
      return {};
    };
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  ~RunLoop() {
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
  o.runLoopEnded = [&loop] { loop.end(); };
  return o;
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
    RunLoop loop;
    ScriptedChannel ch;
    ch.request(control);  // right after start
    const svc::ExitResult r = Execute(ch, options(loop));
    EXPECT_TRUE(r.serviceSpecific);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(ch.states(), (StateList{{2, 0}, {4, 5}, {3, 0}}));
    EXPECT_EQ(lines.count("Service stopping..."), 1);
    EXPECT_EQ(lines.count("Service stopped"), 1);
    // The run loop's context is cancelled (the handler does not wait for it).
    EXPECT_TRUE(eventually([&] { return loop.sawCancel.load(); }));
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

}  // namespace
}  // namespace velto
