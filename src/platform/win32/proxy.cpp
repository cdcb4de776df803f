#include "platform/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <stdlib.h>

#include "platform/env.h"
#include "platform/win32/wide.h"

namespace velto::platform {

void hideHttpsProxyFromPaho() {
  const auto value = getEnv("https_proxy");
  if (!value) return;
  // _wputenv is what reaches the C runtime's copies (it keeps a narrow and a
  // wide one, and getenv reads the narrow); it also drops the variable from
  // the process, where it is set back.
  (void)_wputenv(L"https_proxy=");
  (void)setEnv("https_proxy", *value);
}

std::optional<MachineProxy> machineProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  std::optional<MachineProxy> out;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy && *info.lpszProxy) {
    out = MachineProxy{win32::fromUtf16(info.lpszProxy),
                       info.lpszProxyBypass ? win32::fromUtf16(info.lpszProxyBypass) : std::string()};
  }
  if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
  return out;
}

}  // namespace velto::platform
