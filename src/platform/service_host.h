// Hosting the program as a service: the Windows service dispatcher, or
// systemd on POSIX (Type=notify; SIGTERM is the stop request). The handler
// logic itself is portable and lives above this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace velto::platform::service {

// Values of the Windows service API.
inline constexpr std::uint32_t StateStopped = 1;
inline constexpr std::uint32_t StateStartPending = 2;
inline constexpr std::uint32_t StateStopPending = 3;
inline constexpr std::uint32_t StateRunning = 4;
inline constexpr std::uint32_t StateContinuePending = 5;
inline constexpr std::uint32_t StatePausePending = 6;
inline constexpr std::uint32_t StatePaused = 7;
inline constexpr std::uint32_t AcceptStop = 1;
inline constexpr std::uint32_t AcceptShutdown = 4;
inline constexpr std::uint32_t ControlStop = 1;
inline constexpr std::uint32_t ControlInterrogate = 4;
inline constexpr std::uint32_t ControlShutdown = 5;

struct Status {
  std::uint32_t state = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t processId = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
};

struct ChangeRequest {
  std::uint32_t cmd = 0;
  std::uint32_t eventType = 0;
  std::uintptr_t eventData = 0;
  Status currentStatus;  // the status last reported
};

// Windows reports a non-zero code as Win32 exit code 1066 with the code as
// the service-specific one when serviceSpecific is set, else as the Win32
// exit code itself; a code of 0 as success.
struct ExitResult {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
};

// The two queues between the host and the handler. Each call waits until the
// other side has taken the record.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual ChangeRequest receive() = 0;
  virtual void send(const Status& status) = 0;
};

using Handler = std::function<ExitResult(const std::vector<std::string>& args, Channel& channel)>;

// Runs the handler as the named service and returns when it has stopped,
// with the handler's result. Fails when the process was not started by the
// service manager.
Result<ExitResult> runDispatcher(const std::string& name, const Handler& handler);

}  // namespace velto::platform::service
