/*
 * Loads a DLL and looks up its functions on demand, caching only successes. find holds its own
 * mutex while load takes the DLL's, so locks are taken in one order. The module is not freed here,
 * which keeps the cached addresses valid.
 */
#include "platform/win32/lazy_dll.h"

#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform::win32 {

Result<HMODULE> LazyDll::load() {
  std::lock_guard lock(mu_);
  if (module_) return module_;
  HMODULE h = ::LoadLibraryW(name_);
  if (!h) {
    return Error::wrap(fmt::format("Failed to load {}", fromUtf16(name_)), windowsError(::GetLastError()));
  }
  module_ = h;
  return h;
}

Error LazyProc::find(FARPROC& out) {
  std::lock_guard lock(mu_);
  if (proc_) {
    out = proc_;
    return {};
  }
  auto module = dll_.load();
  if (!module) return module.error();
  FARPROC p = ::GetProcAddress(*module, name_);
  if (!p) {
    return Error::wrap(fmt::format("Failed to find {} procedure in {}", name_, fromUtf16(dll_.name())),
                       windowsError(::GetLastError()));
  }
  proc_ = out = p;
  return {};
}

}  // namespace velto::platform::win32
