#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "core/callback_guard.h"
#include "platform/posix/errno_error.h"

namespace velto::platform {
namespace {

// The handler only writes the signal number into a pipe; a thread of the
// watch reads it and does the rest. The pipe lives as long as the process,
// so a handler still running while a watch ends never writes to a closed or
// reused descriptor.
std::atomic<int> gWriteFd{-1};
int gReadFd = -1;
std::atomic<bool> gWatching{false};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr unsigned char kStopByte = 0;

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(gWriteFd.load(std::memory_order_relaxed), &b, 1);
  errno = saved;
}

Error openPipe() {
  static Error failure;
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      failure = Error::wrap("pipe2", posix::errnoError(errno));
      return;
    }
    gReadFd = fds[0];
    gWriteFd.store(fds[1]);
  });
  return failure;
}

// Leftovers of an earlier watch: a signal that raced its end.
void drainPipe() {
  unsigned char buf[64];
  while (::read(gReadFd, buf, sizeof buf) > 0) {
  }
}

int signalNumber(Signal s) { return s == Signal::Interrupt ? SIGINT : SIGTERM; }

}  // namespace

struct SignalWatch::Platform {
  std::vector<std::pair<int, struct sigaction>> previous;
  std::thread reader;
  bool owner = false;  // holds the one-watch-per-process slot

  void restore() {
    for (auto& [sig, act] : previous) ::sigaction(sig, &act, nullptr);
    previous.clear();
  }
};

SignalWatch::SignalWatch(Callback onFirst) : onFirst_(std::move(onFirst)), platform_(std::make_unique<Platform>()) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::start(std::initializer_list<Signal> signals, Callback onFirst) {
  if (Error e = openPipe()) return e;
  if (gWatching.exchange(true)) return Error::make("a signal watch is already active");
  drainPipe();

  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(onFirst)));
  Platform& p = *w->platform_;
  p.owner = true;
  struct sigaction act {};
  act.sa_handler = onSignal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (Signal s : signals) {
    const int sig = signalNumber(s);
    struct sigaction old {};
    if (::sigaction(sig, &act, &old) != 0) {
      const int err = errno;
      return Error::wrap("sigaction", posix::errnoError(err));
    }
    p.previous.emplace_back(sig, old);
  }

  SignalWatch* self = w.get();
  p.reader = std::thread([self] {
    guardCallback("signal reader", [&] {
      for (;;) {
        pollfd pfd{gReadFd, POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        unsigned char buf[64];
        const ssize_t n = ::read(gReadFd, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == kStopByte) return;
          if (buf[i] == SIGINT) self->deliver(Signal::Interrupt);
          if (buf[i] == SIGTERM) self->deliver(Signal::Terminate);
        }
      }
    });
  });
  return w;
}

SignalWatch::~SignalWatch() {
  // Handlers off first, so nothing arrives after the stop byte.
  platform_->restore();
  if (platform_->reader.joinable()) {
    const unsigned char stop = kStopByte;
    while (::write(gWriteFd.load(), &stop, 1) < 0 && errno == EINTR) {
    }
    platform_->reader.join();
  }
  if (platform_->owner) gWatching = false;
}

}  // namespace velto::platform
