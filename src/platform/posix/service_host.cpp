#include "platform/service_host.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/env.h"
#include "platform/signals.h"

namespace velto::platform::service {
namespace {

// Stop pending with a wait hint asks for that much more time: systemd then
// waits for the next message at least so long before it gives up on the stop.
std::string stoppingMessage(const Status& status) {
  if (status.waitHint == 0) return "STOPPING=1";
  return "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.waitHint} * 1000);
}

// systemd speaks through NOTIFY_SOCKET; SIGTERM (and SIGINT) stand for the
// stop request. Nothing interrogates a systemd service.
class SystemdChannel final : public Channel {
 public:
  // Without the watch a stop request could never reach the handler.
  Error watchSignals() {
    auto w = SignalWatch::start({Signal::Terminate, Signal::Interrupt}, [this](Signal) {
      std::lock_guard lock(mu_);
      stopRequested_ = true;
      cv_.notify_all();
    });
    if (!w) return w.error();
    watch_ = std::move(w).value();
    return {};
  }

  ChangeRequest receive() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopRequested_; });
    ChangeRequest r;
    r.cmd = ControlStop;
    r.currentStatus = last_;
    return r;
  }

  void send(const Status& status) override {
    {
      std::lock_guard lock(mu_);
      last_ = status;
    }
    if (status.state == StateRunning) sd_notify(0, "READY=1\nSTATUS=running");
    if (status.state == StateStopPending) sd_notify(0, stoppingMessage(status).c_str());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
  Status last_;
  std::unique_ptr<SignalWatch> watch_;
};

}  // namespace

Result<ExitResult> runDispatcher(const std::string& name, const Handler& handler) {
  (void)name;  // systemd names the unit, not the process
  // The same test as isInteractiveSession: systemd gives every unit it
  // starts an invocation id.
  const auto id = getEnv("INVOCATION_ID");
  if (!id || id->empty()) return Error::make("the process was not started by systemd");
  SystemdChannel channel;
  if (Error e = channel.watchSignals()) return Error::wrap("failed to watch for the stop signals", e);
  return handler({}, channel);
}

}  // namespace velto::platform::service
