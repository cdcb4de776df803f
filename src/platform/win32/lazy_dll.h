// A DLL loaded at the first call of one of its functions, and each function
// looked up at its own first call; a failed load or lookup is tried again
// next time.
#pragma once

#include <windows.h>

#include <mutex>

#include "core/error.h"

namespace velto::platform::win32 {

class LazyDll {
 public:
  explicit LazyDll(const wchar_t* name) : name_(name) {}
  Result<HMODULE> load();
  const wchar_t* name() const { return name_; }

 private:
  const wchar_t* name_;
  std::mutex mu_;
  HMODULE module_ = nullptr;
};

class LazyProc {
 public:
  LazyProc(LazyDll& dll, const char* name) : dll_(dll), name_(name) {}

  Error find(FARPROC& out);

  // The function as its real type, e.g. BOOL(WINAPI*)(HANDLE, LPDWORD).
  template <typename Fn>
  Error get(Fn& out) {
    FARPROC p = nullptr;
    if (Error e = find(p)) return e;
    // Through void(*)(), which matches every function type without a warning.
    out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
    return {};
  }

 private:
  LazyDll& dll_;
  const char* name_;
  std::mutex mu_;
  FARPROC proc_ = nullptr;
};

}  // namespace velto::platform::win32
