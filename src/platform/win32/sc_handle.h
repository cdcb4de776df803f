// A service manager or service handle, closed when it goes.
#pragma once

#include <windows.h>

namespace velto::platform::win32 {

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

}  // namespace velto::platform::win32
