// The rights service control asks of the service manager and of a service:
// what the operations need and no more, so that an account that was given
// exactly those (the installer gives the service's own account query, start
// and stop) can do them.
#pragma once

#include <windows.h>

#include "platform/service_manager.h"

namespace velto::platform::win32 {

struct ServiceRights {
  DWORD manager;
  DWORD service;
};

constexpr ServiceRights serviceRightsFor(service::Access access) {
  // Opening a service by name needs nothing more than a connection.
  if (access == service::Access::Control) {
    return {SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP};
  }
  return {SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS};
}

}  // namespace velto::platform::win32
