#include "intake/run_loop.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/callback_guard.h"
#include "core/log.h"
#include "core/timer.h"
#include "intake/handlers.h"
#include "platform/signals.h"

namespace velto {
namespace {

// Runs fn every period until ctx ends; a slow run makes missed ticks
// collapse into one.
std::thread periodicTask(const Context& ctx, Clock::duration period, std::function<void()> fn) {
  return std::thread([ctx, period, fn = std::move(fn)] {
    Ticker ticker(period);
    while (ticker.wait(ctx)) guardCallback("periodic task", fn);
  });
}

// Lets the MQTT client's threads reach the intake only while this run
// lasts: the client outlives the run loop, its handlers must not.
class HandlerGate {
 public:
  explicit HandlerGate(JobIntake& intake) : s_(std::make_shared<State>()) { s_->intake = &intake; }
  ~HandlerGate() { close(); }
  // Waits for a handler in progress, then turns later ones away.
  void close() {
    std::lock_guard lock(s_->mu);
    s_->intake = nullptr;
  }
  MqttHandler wrap(void (JobIntake::*fn)(const MqttMessage&)) const {
    return [s = s_, fn](const MqttMessage& m) {
      std::lock_guard lock(s->mu);
      if (s->intake) (s->intake->*fn)(m);
    };
  }

 private:
  struct State {
    std::mutex mu;
    JobIntake* intake = nullptr;
  };
  std::shared_ptr<State> s_;
};

// The subscription steps of the job topics, with their log lines. The run
// needs the new-job topic; without the check-jobs topic it goes on.
Error subscribeNewJobTopic(MqttClient& mqtt, const std::string& topic, const MqttHandler& handler) {
  log::printf("Subscribing to MQTT topic: {}", topic);
  if (Error err = mqtt.subscribe(topic, 1, handler)) {
    log::printf("Failed to subscribe to MQTT topic {}: {}", topic, err);
    return err;
  }
  log::printf("Successfully subscribed to MQTT topic: {}", topic);
  return {};
}

// Nothing when the gateway has no check-jobs topic.
Error subscribeCheckJobsTopic(MqttClient& mqtt, const std::string& topic, const MqttHandler& handler) {
  if (topic.empty()) return {};
  log::printf("Subscribing to MQTT check jobs topic: {}", topic);
  if (Error err = mqtt.subscribe(topic, 1, handler)) {
    log::printf("Failed to subscribe to check jobs MQTT topic {}: {}", topic, err);
    return err;
  }
  log::printf("Successfully subscribed to check jobs MQTT topic: {}", topic);
  return {};
}

// Joins a task on every way out.
struct Joiner {
  std::thread t;
  ~Joiner() {
    if (t.joinable()) t.join();
  }
};

}  // namespace

Error Start(const Context& ctx, const Config& cfg, const JobRunner& runner, cloud::StatusReporter& reporter,
            RunLoopOptions opts) {
  auto [serviceCtx, cancel] = withCancel(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  // An interrupt ends the waiting below; the watch stays until Start returns.
  std::atomic<bool> interrupted{false};
  auto [interruptCtx, interrupt] = withCancel(Context());
  std::unique_ptr<platform::SignalWatch> watch;
  if (opts.watchInterrupt) {
    auto w = platform::SignalWatch::start({platform::Signal::Interrupt}, [&interrupted, fire = interrupt](platform::Signal) {
      interrupted = true;
      fire();
    });
    if (w) {
      watch = std::move(w).value();
    } else {
      log::printf("Warning: Could not watch for the interrupt signal: {}", w.error());
    }
  }

  cloud::ApiClient& api = opts.api ? *opts.api : cloud::sharedApiClient();
  // A stop during registration ends it.
  auto gw = cloud::GetGateway(serviceCtx, cfg.Token, api);
  if (!gw) return gw.error();
  if (!gw->has_value()) return Error::make("gateway registration returned no gateway record");
  const cloud::Gateway gateway = **gw;

  // The started and final job reports may take as long as the shutdown wait
  // allows, no longer.
  auto [reportCtx, stopReports] = withCancel(Context());
  struct StopReportsOnExit {
    CancelFunc f;
    ~StopReportsOnExit() { f(); }
  } stopReportsOnExit{stopReports};
  JobManagerOptions managerOpts = opts.jobManager;
  managerOpts.reportCtx = reportCtx;
  // Jobs own what they use; the manager and the configuration outlive every
  // job task because the manager's shutdown waits for them.
  auto jobManagerPtr = std::make_shared<JobManager>(serviceCtx, reporter, runner, managerOpts);
  JobManager& jobManager = *jobManagerPtr;
  // Shut down on every way out: queued jobs hold the manager, so letting go
  // of it is not enough.
  struct ShutdownOnExit {
    JobManager& m;
    ~ShutdownOnExit() { m.Shutdown(); }
  } shutdownOnExit{jobManager};
  const auto sharedCfg = std::make_shared<const Config>(cfg);
  // Declared after the job manager: joined before it is shut down.
  Joiner metrics{periodicTask(serviceCtx, opts.metricsInterval, [&jobManager] {
    const JobMetrics m = jobManager.GetMetrics();
    log::printf("Job metrics - Started: {}, Completed: {}, Failed: {}, Active: {}", m.started, m.completed, m.failed,
                m.active);
  })};

  const MqttConnector connect = opts.connect ? opts.connect : MqttConnector([](auto&&... a) {
    return GetMQTTClient(a...);
  });
  auto client = connect(serviceCtx, cfg.Token, gateway.workspaceID, gateway.id, gateway.mqtt.endpoint,
                        gateway.mqtt.authorizerName);
  if (!client) {
    cancel();
    return client.error();
  }
  std::unique_ptr<MqttClient> mqtt = std::move(client).value();

  JobIntake intake(serviceCtx, sharedCfg, jobManagerPtr, gateway.mqtt.newJobTopic, gateway.mqtt.checkJobsTopic, api);
  intake.checkPendingJobs();
  Joiner poll{periodicTask(serviceCtx, opts.jobCheckInterval, [&intake] { intake.checkPendingJobs(); })};

  HandlerGate gate(intake);
  const std::string newJobTopic = gateway.mqtt.newJobTopic;
  const std::string checkTopic = gateway.mqtt.checkJobsTopic;
  const MqttHandler onNewJob = gate.wrap(&JobIntake::onNewJobMessage);
  const MqttHandler onCheckJobs = gate.wrap(&JobIntake::onCheckJobsMessage);
  if (Error err = subscribeNewJobTopic(*mqtt, newJobTopic, onNewJob)) {
    cancel();
    return err;
  }
  (void)subscribeCheckJobsTopic(*mqtt, checkTopic, onCheckJobs);
  // A broker that lost the session has lost these subscriptions with it; a
  // failure is tried again after the next reconnect. The handler owns what it
  // uses: the client outlives this run.
  mqtt->setSessionLostHandler([newJobTopic, checkTopic, onNewJob, onCheckJobs](MqttClient& c) {
    Error err = subscribeNewJobTopic(c, newJobTopic, onNewJob);
    Error checkErr = subscribeCheckJobsTopic(c, checkTopic, onCheckJobs);
    return err ? err : checkErr;
  });
  log::print("Service is running...");

  {
    // Whichever comes first: the caller's cancellation or the interrupt.
    auto [either, stopWaiting] = withCancel(ctx);
    DoneHook onInterrupt = interruptCtx.onDone(stopWaiting);
    either.wait();
  }
  if (interrupted) {
    log::print("Received signal interrupt, shutting down gracefully...");
  } else {
    log::print("Context cancelled, shutting down...");
  }
  cancel();

  log::print("Waiting for active jobs to complete...");
  {
    Timer shutdownTimeout(opts.shutdownTimeout);
    Ticker ticker(opts.shutdownCheckInterval);
    for (;;) {
      auto fired = waitAny(Context(), {&ticker, &shutdownTimeout});
      if (fired == 0u) {
        const JobMetrics m = jobManager.GetMetrics();
        if (m.active == 0) {
          log::print("All jobs completed, shutting down");
          break;
        }
        log::printf("Waiting for {} active jobs to complete...", m.active);
      } else {
        log::print("Shutdown timeout reached, forcing shutdown");
        stopReports();  // a report still hanging now is given up
        break;
      }
    }
  }
  // The MQTT client is deliberately not disconnected: it ends with the
  // process. The gate keeps its late messages away from this run's intake.
  mqtt->setSessionLostHandler({});
  gate.close();
  (void)mqtt.release();
  metrics.t.join();
  poll.t.join();
  jobManager.Shutdown();
  return {};
}

}  // namespace velto
