#include "platform/service_host.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/callback_guard.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform::service {
namespace {

// ServiceMain and the control handler get no pointer of ours beyond the
// handler's context, so the one dispatcher of the process keeps its state
// here. It outlives runDispatcher: the service thread may still be leaving
// ServiceMain when the dispatcher has already returned.
struct Host {
  std::wstring name;
  const Handler* handler = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Status current;                        // last reported
  std::optional<ChangeRequest> offered;  // a control request not yet taken
  bool handlerDone = false;
  bool ran = false;
  ExitResult result;
  Error registerError;
};

Host gHost;
std::atomic<bool> gBusy{false};

SERVICE_STATUS toServiceStatus(const Status& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.controlsAccepted;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  st.dwWin32ExitCode = s.win32ExitCode;
  st.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  return st;
}

class ScmChannel final : public Channel {
 public:
  explicit ScmChannel(Host& host) : host_(host) {}

  ChangeRequest receive() override {
    std::unique_lock lock(host_.mu);
    host_.cv.wait(lock, [&] { return host_.offered.has_value(); });
    ChangeRequest r = *host_.offered;
    host_.offered.reset();
    host_.cv.notify_all();
    return r;
  }

  void send(const Status& status) override {
    // The exit codes are not the handler's to report: they are set once,
    // with the stopped state.
    Status s;
    s.state = status.state;
    s.controlsAccepted = status.controlsAccepted;
    s.checkPoint = status.checkPoint;
    s.waitHint = status.waitHint;
    SERVICE_STATUS_HANDLE h = nullptr;
    {
      std::lock_guard lock(host_.mu);
      host_.current = s;
      h = host_.statusHandle;
    }
    // Not under the lock: the manager is free to call the control handler
    // meanwhile, and that takes the lock.
    SERVICE_STATUS st = toServiceStatus(s);
    ::SetServiceStatus(h, &st);
  }

 private:
  Host& host_;
};

// Runs on the dispatcher's thread. The request waits until the handler has
// taken it; once the handler has returned nobody will, so it is dropped.
// A request that could not be handed over is reported as not handled.
DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  return guardCallback("service control handler", DWORD{ERROR_CALL_NOT_IMPLEMENTED}, [&]() -> DWORD {
    Host& host = *static_cast<Host*>(context);
    std::unique_lock lock(host.mu);
    if (host.handlerDone) return NO_ERROR;
    ChangeRequest r;
    r.cmd = control;
    r.eventType = eventType;
    r.eventData = reinterpret_cast<std::uintptr_t>(eventData);
    r.currentStatus = host.current;
    host.cv.wait(lock, [&] { return !host.offered.has_value() || host.handlerDone; });
    if (host.handlerDone) return NO_ERROR;
    host.offered = r;
    host.cv.notify_all();
    host.cv.wait(lock, [&] { return !host.offered.has_value() || host.handlerDone; });
    host.offered.reset();
    return NO_ERROR;
  });
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Host& host = gHost;
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(host.name.c_str(), controlHandler, &host);
  if (h == nullptr) {
    const DWORD err = ::GetLastError();
    guardCallback("service registration", [&] {
      std::lock_guard lock(host.mu);
      host.registerError = Error::wrap("RegisterServiceCtrlHandlerEx", win32::windowsError(err));
    });
    return;
  }
  {
    std::lock_guard lock(host.mu);
    host.statusHandle = h;
  }

  // A handler that throws stops the service with the code Windows has for
  // that; the stop is reported either way, so that the dispatcher returns.
  const ExitResult result = guardCallback("service main", ExitResult{false, ERROR_EXCEPTION_IN_SERVICE}, [&] {
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(win32::fromUtf16(argv[i]));
    ScmChannel channel(host);
    return (*host.handler)(args, channel);
  });

  Status stopped;
  stopped.state = StateStopped;
  if (result.exitCode != 0) {
    if (result.serviceSpecific) {
      stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      stopped.serviceSpecificExitCode = result.exitCode;
    } else {
      stopped.win32ExitCode = result.exitCode;
    }
  }
  SERVICE_STATUS st = toServiceStatus(stopped);
  {
    std::lock_guard lock(host.mu);
    host.handlerDone = true;
    host.ran = true;
    host.result = result;
    host.current = stopped;
    host.cv.notify_all();
  }
  // The last thing touched here: once stopped is reported the dispatcher
  // returns and the process may end.
  ::SetServiceStatus(h, &st);
}

}  // namespace

Result<ExitResult> runDispatcher(const std::string& name, const Handler& handler) {
  auto wname = win32::toUtf16(name);
  if (!wname) return wname.error();
  if (gBusy.exchange(true)) return Error::make("the service dispatcher is already running");

  Host& host = gHost;
  {
    std::lock_guard lock(host.mu);
    host.name = *wname;
    host.handler = &handler;
    host.statusHandle = nullptr;
    host.current = Status{};
    host.offered.reset();
    host.handlerDone = false;
    host.ran = false;
    host.result = ExitResult{};
    host.registerError = Error();
  }

  SERVICE_TABLE_ENTRYW table[] = {{host.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();

  Result<ExitResult> out = ExitResult{};
  {
    std::lock_guard lock(host.mu);
    if (!ok) {
      out = win32::windowsError(err);
    } else if (host.registerError) {
      out = host.registerError;
    } else if (!host.ran) {
      out = Error::make("the service was not started");
    } else {
      out = host.result;
    }
  }
  gBusy = false;
  return out;
}

}  // namespace velto::platform::service
