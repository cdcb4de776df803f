/*
 * Answers questions about the running process through Win32 calls: where its program and working
 * directory are, whether its session is interactive, and what its environment holds. Text crosses
 * into the wide calls through toUtf16 and comes back through fromUtf16. Results of unknown length
 * are read in loops that grow the buffer until the call fits. The session check rules out a Wine
 * service first, then passes the token's groups to interactiveByGroups. Nothing is cached between
 * calls, and the holder structs release handles and SIDs on early returns too.
 */
#include "platform/system.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <vector>

#include "platform/env.h"
#include "platform/win32/token.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform {
namespace win32 {

// The first match in token order decides, so a list with both groups follows whichever comes
// first; with neither, or an empty list, the answer is false.
bool interactiveByGroups(std::span<const SID_AND_ATTRIBUTES> groups, PSID interactive, PSID service) {
  for (const SID_AND_ATTRIBUTES& g : groups) {
    if (::EqualSid(g.Sid, interactive)) return true;
    if (::EqualSid(g.Sid, service)) return false;
  }
  return false;
}

}  // namespace win32

namespace {

struct SidHolder {
  PSID sid = nullptr;
  ~SidHolder() {
    if (sid) ::FreeSid(sid);
  }
};

struct HandleHolder {
  HANDLE h = nullptr;
  ~HandleHolder() {
    if (h) ::CloseHandle(h);
  }
};

// Wine gives every process the same token, with the Interactive group and
// without the Service group, so the rule below would call a service run
// interactive. Under Wine a process that its service manager (services.exe)
// started is taken for a service run; Windows never gets here.
bool startedByWineServiceManager() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return false;
  HandleHolder snap;
  snap.h = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // Failure is reported as INVALID_HANDLE_VALUE, not null; it is reset because HandleHolder closes
  // whatever is not null.
  if (snap.h == INVALID_HANDLE_VALUE) {
    snap.h = nullptr;
    return false;
  }
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // Two passes over one snapshot: this one finds our parent's id, the next finds that id's program
  // name. A parent that has already exited is not listed, which ends in false.
  for (BOOL ok = ::Process32FirstW(snap.h, &entry); ok && !parent; ok = ::Process32NextW(snap.h, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap.h, &entry); ok && parent; ok = ::Process32NextW(snap.h, &entry)) {
    if (entry.th32ProcessID == parent) return ::lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
  }
  return false;
}

Error ntSid(DWORD rid, SidHolder& out) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!::AllocateAndInitializeSid(&nt, 1, rid, 0, 0, 0, 0, 0, 0, 0, &out.sid)) {
    out.sid = nullptr;
    return win32::windowsError(::GetLastError());
  }
  return {};
}

}  // namespace

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::windowsError(::GetLastError());
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // whole. The size doubles from 260 up to 33280, the last one tried.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::fromUtf16(buf);
    }
    if (buf.size() >= 32768) return win32::windowsError(ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> workingDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Error::wrap("getwd", win32::windowsError(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::fromUtf16(buf);
    }
    buf.resize(n);  // n is the size needed, with the terminator
  }
}

Result<bool> isInteractiveSession() {
  if (startedByWineServiceManager()) return false;
  SidHolder interactive;
  if (Error e = ntSid(SECURITY_INTERACTIVE_RID, interactive)) return e;
  SidHolder service;
  if (Error e = ntSid(SECURITY_SERVICE_RID, service)) return e;

  HandleHolder token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h)) {
    token.h = nullptr;
    return win32::windowsError(::GetLastError());
  }
  // TOKEN_GROUPS holds pointers: keep the buffer pointer-aligned.
  std::vector<std::uintptr_t> buf(64);
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(std::uintptr_t));
    if (::GetTokenInformation(token.h, TokenGroups, buf.data(), size, &size)) break;
    const DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return win32::windowsError(err);
    // The failed call left the needed byte count in size; the extra element covers the division's
    // remainder. With 8-byte pointers, 1001 bytes give 126 elements, or 1008 bytes.
    buf.resize(size / sizeof(std::uintptr_t) + 1);
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  return win32::interactiveByGroups(std::span(groups->Groups, groups->GroupCount), interactive.sid, service.sid);
}

std::optional<std::string> getEnv(std::string_view name) {
  auto wname = win32::toUtf16(name);
  if (!wname) return std::nullopt;
  std::wstring buf(128, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // An empty value also returns 0; the error code, cleared before the call, tells it from a
    // missing variable.
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return win32::fromUtf16(buf);
    }
    // Here n counts the terminator: a 200-character value returns 201, and the retry returns 200,
    // which fits.
    buf.resize(n);
  }
}

Error setEnv(std::string_view name, std::string_view value) {
  auto wname = win32::toUtf16(name);
  if (!wname) return Error::wrap("setenv", wname.error());
  auto wvalue = win32::toUtf16(value);
  if (!wvalue) return Error::wrap("setenv", wvalue.error());
  if (wname->empty() || wname->find(L'=') != std::wstring::npos) return Error::make("setenv: invalid argument");
  if (!::SetEnvironmentVariableW(wname->c_str(), wvalue->c_str())) {
    return Error::wrap("setenv", win32::windowsError(::GetLastError()));
  }
  return {};
}

Error unsetEnv(std::string_view name) {
  auto wname = win32::toUtf16(name);
  if (!wname) return Error::wrap("unsetenv", wname.error());
  // A null value deletes the variable; one that was not set counts as success, so repeating the
  // call does no harm.
  if (!::SetEnvironmentVariableW(wname->c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Error::wrap("unsetenv", win32::windowsError(::GetLastError()));
  }
  return {};
}

}  // namespace velto::platform
