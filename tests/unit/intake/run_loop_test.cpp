#include "intake/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cloud/devcloud_fixture.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::DevCloud;
using testing::LogCapture;

// A broker connection that accepts every subscription and delivers nothing:
// these tests are about the run loop's own stop paths.
class SilentMqtt final : public MqttClient {
 public:
  Error subscribe(const std::string&, int, MqttHandler) override { return {}; }
  void setSessionLostHandler(SessionLostHandler) override {}
};

MqttConnector silentBroker() {
  return [](const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
            std::string_view) -> Result<std::unique_ptr<MqttClient>> {
    // The run loop lets go of its client without destroying it, as it does
    // with the real one; kept reachable here so that it is no leak.
    static auto* handedOut = new std::vector<const void*>;  // never destroyed, like the client
    auto client = std::make_unique<SilentMqtt>();
    handedOut->push_back(client.get());
    return std::unique_ptr<MqttClient>(std::move(client));
  };
}

// Final reports hang until their context ends, like an API that stopped
// answering while it was being told about the job.
class HangingFinals final : public cloud::StatusReporter {
 public:
  Error started(const Context&, std::string_view) override { return {}; }
  Error heartbeat(const Context&, std::string_view) override { return {}; }
  Error completed(const Context& ctx, std::string_view) override { return hang(ctx); }
  Error failed(const Context& ctx, std::string_view, std::string_view) override { return hang(ctx); }
  std::atomic<int> given_up{0};

 private:
  Error hang(const Context& ctx) {
    ctx.wait();
    ++given_up;
    return ctx.err();
  }
};

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud().reset();
    cfg_.Token = DevCloud::Token;
  }
  static DevCloud& cloud() { return DevCloud::instance(); }

  RunLoopOptions options() {
    RunLoopOptions o;
    o.watchInterrupt = false;
    o.connect = silentBroker();
    o.api = &api_;
    o.shutdownCheckInterval = 20ms;
    o.jobManager.retryBaseDelay = 1ms;
    return o;
  }

  Config cfg_;
  cloud::ApiClient api_{cloud::ApiClientOptions{cloud().httpOrigin()}};
};

TEST_F(RunLoop, StopDuringRegistrationEndsIt) {
  cloud().addFault({{"path", "/info"}, {"delay", 30}, {"times", 1}});
  auto [ctx, stop] = withCancel(Context());
  std::thread stopper([s = stop] {
    std::this_thread::sleep_for(300ms);
    s();
  });
  HangingFinals reporter;
  const auto started = Clock::now();
  const Error err = Start(ctx, cfg_, [](const Context&, const JobOpts&) { return Error(); }, reporter, options());
  const auto took = Clock::now() - started;
  stopper.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrorKind::Canceled)) << err.message();
  EXPECT_LT(took, 20s);  // not the registration's 30 seconds
}

TEST_F(RunLoop, ForcedShutdownGivesUpAHangingFinalReport) {
  cloud().setConfig({{"jobs", nlohmann::json::array({{{"id", "j1"},
                                                      {"status", "PENDING"},
                                                      {"command", R"({"type":"EXTRACT"})"}}})}});
  std::atomic<bool> running{false};
  const JobRunner runner = [&](const Context& jobCtx, const JobOpts&) {
    running = true;
    jobCtx.wait();
    return jobCtx.err();
  };
  auto o = options();
  o.shutdownTimeout = 200ms;
  HangingFinals reporter;
  auto [ctx, stop] = withCancel(Context());
  LogCapture logs;
  std::atomic<bool> returned{false};
  Error err;
  std::thread run([&, c = ctx] {
    err = Start(c, cfg_, runner, reporter, o);
    returned = true;
  });
  for (int i = 0; i < 2000 && !running; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running.load());
  stop();
  for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(returned.load()) << logs.all();
  run.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_NE(logs.all().find("Shutdown timeout reached, forcing shutdown\n"), std::string::npos) << logs.all();
  EXPECT_EQ(reporter.given_up.load(), 3);  // each attempt ended with the forced shutdown
  EXPECT_NE(logs.all().find("Failed to update job status to FAILED for job j1: context canceled\n"),
            std::string::npos)
      << logs.all();
}

}  // namespace
}  // namespace velto
