// The systemd side of the service host with a real notification socket:
// what sd_notify sends and how SIGTERM and SIGINT become the stop request.
#include "platform/service_host.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../env_guard.h"
#include "../temp_dir.h"
#include "platform/signals.h"

namespace velto::platform::service {
namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // Every datagram already queued, in order.
  std::vector<std::string> drain() const {
    std::vector<std::string> out;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

Status status(std::uint32_t state, std::uint32_t accepts = 0) {
  Status s;
  s.state = state;
  s.controlsAccepted = accepts;
  return s;
}

class SystemdStop : public ::testing::TestWithParam<int> {};

TEST_P(SystemdStop, NotifiesReadyAndStoppingAndTurnsTheSignalIntoAStopRequest) {
  const int sig = GetParam();
  testing::TempDir dir;
  const std::string sock = dir.file("notify.sock");
  NotifySocket notify(sock);
  ASSERT_TRUE(notify.bound()) << std::strerror(errno);
  testing::EnvGuard env;
  env.set("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  env.set("NOTIFY_SOCKET", sock);

  std::vector<std::string> beforeStop;
  ChangeRequest request;
  auto r = runDispatcher("velto-test", [&](const std::vector<std::string>&, Channel& ch) {
    ch.send(status(StateStartPending));
    ch.send(status(StateRunning, AcceptStop | AcceptShutdown));
    beforeStop = notify.drain();
    // Without the host's watch this signal would end the test binary.
    ::kill(::getpid(), sig);
    request = ch.receive();
    // Stop pending while the handler waits, with its wait hint (ms), and
    // the last one without.
    for (std::uint32_t hint : {10000u, 5000000u, 0u}) {
      Status s = status(StateStopPending);
      s.waitHint = hint;
      ch.send(s);
    }
    return ExitResult{true, 0};
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->serviceSpecific);
  EXPECT_EQ(r->exitCode, 0u);

  EXPECT_EQ(beforeStop, std::vector<std::string>{"READY=1\nSTATUS=running"});
  EXPECT_EQ(request.cmd, ControlStop);
  EXPECT_EQ(request.currentStatus.state, StateRunning);
  EXPECT_EQ(request.currentStatus.controlsAccepted, AcceptStop | AcceptShutdown);
  // systemd extends its stop timeout by EXTEND_TIMEOUT_USEC from each one.
  EXPECT_EQ(notify.drain(), (std::vector<std::string>{"STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000",
                                                      "STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000000", "STOPPING=1"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SystemdStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(p.param == SIGTERM ? "Terminate" : "Interrupt"); });

TEST(SystemdHost, RefusesToRunWithoutAnInvocationId) {
  testing::TempDir dir;
  for (const char* id : {static_cast<const char*>(nullptr), ""}) {
    testing::EnvGuard env;
    if (id) {
      env.set("INVOCATION_ID", id);
    } else {
      env.unset("INVOCATION_ID");
    }
    env.set("NOTIFY_SOCKET", dir.file("notify.sock"));  // not enough on its own
    bool called = false;
    auto r = runDispatcher("velto-test", [&](const std::vector<std::string>&, Channel&) {
      called = true;
      return ExitResult{};
    });
    ASSERT_FALSE(r.ok()) << (id ? "empty" : "unset");
    EXPECT_EQ(r.error().message(), "the process was not started by systemd");
    EXPECT_FALSE(called);
  }
}

TEST(SystemdHost, FailsWhenTheStopSignalsCannotBeWatched) {
  testing::EnvGuard env;
  env.set("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  env.unset("NOTIFY_SOCKET");
  auto other = SignalWatch::start({Signal::Interrupt});  // one watch per process
  ASSERT_TRUE(other.ok());
  bool called = false;
  auto r = runDispatcher("velto-test", [&](const std::vector<std::string>&, Channel&) {
    called = true;
    return ExitResult{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to watch for the stop signals: a signal watch is already active");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velto::platform::service
