/*
 * Controls Windows services through the service control manager: a connection opens services by
 * name, and an opened service can be asked for its state, started or stopped. The rights are
 * chosen once, when connecting, and the manager object applies them to each service it opens, so
 * start() and stop() are refused on a connection made without Access::Control. Both only hand over
 * the request; queryState() tells when the service has reached the new state.
 */
#include "platform/service_manager.h"

#include <windows.h>

#include "platform/win32/service_rights.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform::service {
namespace {

class ScmService final : public ServiceHandle {
 public:
  explicit ScmService(SC_HANDLE h) : h_(h) {}
  ~ScmService() override { ::CloseServiceHandle(h_); }
  ScmService(const ScmService&) = delete;
  ScmService& operator=(const ScmService&) = delete;

  Result<std::uint32_t> queryState() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(h_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
      return win32::windowsError(::GetLastError());
    }
    return static_cast<std::uint32_t>(st.dwCurrentState);
  }

  Error stop() override {
    SERVICE_STATUS st{};
    if (!::ControlService(h_, SERVICE_CONTROL_STOP, &st)) return win32::windowsError(::GetLastError());
    return {};
  }

  Error start() override {
    if (!::StartServiceW(h_, 0, nullptr)) return win32::windowsError(::GetLastError());
    return {};
  }

 private:
  SC_HANDLE h_;
};

class Scm final : public ServiceManager {
 public:
  Scm(SC_HANDLE h, DWORD serviceAccess) : h_(h), serviceAccess_(serviceAccess) {}
  ~Scm() override { ::CloseServiceHandle(h_); }
  Scm(const Scm&) = delete;
  Scm& operator=(const Scm&) = delete;

  Result<std::unique_ptr<ServiceHandle>> openService(const std::string& name) override {
    auto wname = win32::toUtf16(name);
    if (!wname) return wname.error();
    // All rights are asked for at once, so an account lacking one of them fails here and not later
    // at start() or stop().
    SC_HANDLE h = ::OpenServiceW(h_, wname->c_str(), serviceAccess_);
    if (!h) return win32::windowsError(::GetLastError());
    return std::unique_ptr<ServiceHandle>(std::make_unique<ScmService>(h));
  }

 private:
  SC_HANDLE h_;
  DWORD serviceAccess_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectServiceManager(Access access) {
  const win32::ServiceRights rights = win32::serviceRightsFor(access);
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, rights.manager);
  if (!h) return win32::windowsError(::GetLastError());
  return std::unique_ptr<ServiceManager>(std::make_unique<Scm>(h, rights.service));
}

}  // namespace velto::platform::service
