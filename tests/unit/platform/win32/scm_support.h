// For tests that install and start services of their own: where their
// programs are, and a wait for Wine's service manager to settle.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win_error.h"

namespace velto::testing {

// A program built beside the running test binary.
inline std::wstring besideThisProgram(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// Wine's manager starts its own services (RpcSs and others) for a while after
// the Wine server comes up. Meanwhile a start of ours can find the manager
// busy, and a dispatcher run outside the manager can be handed the pending
// start of one of those services. So wait until no service is starting.
inline void waitForPendingStarts(SC_HANDLE scm) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<BYTE> buf(64 * 1024);
  for (;;) {
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    bool pending = false;
    if (::EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_ACTIVE, buf.data(),
                                static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr)) {
      const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) {
        pending = pending || services[i].ServiceStatusProcess.dwCurrentState == SERVICE_START_PENDING;
      }
    } else {
      ADD_FAILURE() << "EnumServicesStatusEx: " << platform::win32::windowsErrorText(::GetLastError());
      return;
    }
    if (!pending) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "services of the manager still starting after 20 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velto::testing
