// The service manager as seen from outside a service: connect, open a service
// by name, read its state, ask it to stop or to start. Windows: the Service
// Control Manager. POSIX: systemd over D-Bus, where the service NAME is the
// unit NAME.service and its ActiveState maps onto the Windows states:
// active and reloading -> running, activating -> start pending,
// deactivating -> stop pending, inactive and failed -> stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/service_host.h"

namespace velto::platform::service {

// One opened service. Released (destroyed) before the manager it came from.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // The current state, one of the State* values (1 to 7).
  virtual Result<std::uint32_t> queryState() = 0;
  // Sends the stop request and returns without waiting for the service.
  virtual Error stop() = 0;
  // Asks the manager to start the service; does not wait for it to run.
  virtual Error start() = 0;
};

// One connection to the manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> openService(const std::string& name) = 0;
};

using ConnectFunc = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// What the connection is for: Control stops and starts services
// (administrative rights on Windows); Query only reads their state, which
// any user may.
enum class Access { Control, Query };

// The system's manager. POSIX: systemd on the system bus, where the access
// asked for makes no difference (polkit decides each call);
// DBUS_SYSTEM_BUS_ADDRESS names another bus, as for every D-Bus client.
// Fails when no systemd answers there.
Result<std::unique_ptr<ServiceManager>> connectServiceManager(Access access = Access::Control);

}  // namespace velto::platform::service
