#include "platform/signals.h"

#include <windows.h>

#include <utility>

#include "core/callback_guard.h"
#include "platform/win32/win_error.h"

namespace velto::platform {
namespace {

// The console runs the handler on a thread of its own; the lock keeps the
// watch alive while the handler uses it.
std::mutex gMu;
SignalWatch* gActive = nullptr;

}  // namespace

struct SignalWatch::Platform {
  bool installed = false;

  static BOOL WINAPI onCtrl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, logoff, shutdown: default
    // Not taken: the next handler (the default ends the process) has it.
    return guardCallback("console control handler", FALSE, [&]() -> BOOL {
      std::lock_guard lock(gMu);
      if (!gActive) return FALSE;
      gActive->deliver(Signal::Interrupt);
      return TRUE;
    });
  }
};

SignalWatch::SignalWatch(Callback onFirst) : onFirst_(std::move(onFirst)), platform_(std::make_unique<Platform>()) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::start(std::initializer_list<Signal> signals, Callback onFirst) {
  for (Signal s : signals) {
    if (s == Signal::Terminate) return Error::make("the terminate signal is not watched on Windows");
  }
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(onFirst)));
  {
    std::lock_guard lock(gMu);
    if (gActive) return Error::make("a signal watch is already active");
    gActive = w.get();
  }
  if (!::SetConsoleCtrlHandler(Platform::onCtrl, TRUE)) {
    const DWORD err = ::GetLastError();
    std::lock_guard lock(gMu);
    gActive = nullptr;
    return Error::wrap("SetConsoleCtrlHandler", win32::windowsError(err));
  }
  w->platform_->installed = true;
  return w;
}

SignalWatch::~SignalWatch() {
  if (platform_->installed) ::SetConsoleCtrlHandler(Platform::onCtrl, FALSE);
  std::lock_guard lock(gMu);
  if (gActive == this) gActive = nullptr;
}

}  // namespace velto::platform
