// The Windows side of the Wine tests: drives the service manager and the
// machine's root certificate store for a test on the Linux side. Reads one
// command a line on standard input and answers each with one JSON line; while
// it runs, the Wine prefix (and so its service manager and the services it
// started) stays up.
//
//   create NAME COMMAND_LINE    a service in a process of its own, started on demand
//   start NAME | stop NAME | delete NAME
//   query NAME                  {"ok":true,"state":4,"win32ExitCode":0,"serviceSpecificExitCode":0,"pid":12}
//   config NAME                 {"ok":true,"binaryPath":"...","startType":2,"account":"LocalSystem"}
//   hold NAME | release NAME    keeps a handle to the service open, as the
//                               Services console does, or closes it again
//   settle                      waits until no service of the manager is starting
//   root-add PEM_FILE | root-remove PEM_FILE   the local machine's ROOT store
//   cert-add STORE PEM_FILE | cert-remove STORE PEM_FILE   one of its stores
//                               (ROOT, CA, Disallowed)
//   winhttp-proxy PROXY [BYPASS] | winhttp-proxy none   the machine's WinHTTP
//                               default proxy, as `netsh winhttp set proxy` sets it
//   service-env NAME            {"ok":true,"value":"C:\\..."}: the variable in the
//                               environment the manager gives a service
//   vm EXE_NAME                 {"ok":true,"pid":40,"virtual":...,"committed":...,...}: the
//                               address space of the first process of that name, as
//                               Windows accounts it (bytes)
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <cwchar>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s) {
  if (!s || !*s) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string failed(const char* what, DWORD code = ::GetLastError()) {
  return std::string("{\"ok\":false,\"error\":") + jsonText(what) + ",\"code\":" + std::to_string(code) + "}";
}

const std::string ok = "{\"ok\":true}";

struct ScHandle {
  SC_HANDLE h;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::string serviceCommand(const std::string& cmd, const std::string& name, const std::string& rest) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm.h) return failed("OpenSCManager");
  if (cmd == "create") {
    ScHandle svc(::CreateServiceW(scm.h, wide(name).c_str(), wide(name).c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  wide(rest).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    return svc.h ? ok : failed("CreateService");
  }
  ScHandle svc(::OpenServiceW(scm.h, wide(name).c_str(), SERVICE_ALL_ACCESS));
  if (!svc.h) return failed("OpenService");
  if (cmd == "start") return ::StartServiceW(svc.h, 0, nullptr) ? ok : failed("StartService");
  if (cmd == "stop") {
    SERVICE_STATUS st{};
    return ::ControlService(svc.h, SERVICE_CONTROL_STOP, &st) ? ok : failed("ControlService");
  }
  if (cmd == "delete") return ::DeleteService(svc.h) ? ok : failed("DeleteService");
  if (cmd == "query") {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
      return failed("QueryServiceStatusEx");
    }
    return "{\"ok\":true,\"state\":" + std::to_string(st.dwCurrentState) +
           ",\"win32ExitCode\":" + std::to_string(st.dwWin32ExitCode) +
           ",\"serviceSpecificExitCode\":" + std::to_string(st.dwServiceSpecificExitCode) +
           ",\"controlsAccepted\":" + std::to_string(st.dwControlsAccepted) +
           ",\"pid\":" + std::to_string(st.dwProcessId) + "}";
  }
  if (cmd == "config") {
    DWORD needed = 0;
    ::QueryServiceConfigW(svc.h, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(svc.h, cfg, static_cast<DWORD>(buf.size()), &needed)) {
      return failed("QueryServiceConfig");
    }
    return "{\"ok\":true,\"binaryPath\":" + jsonText(narrow(cfg->lpBinaryPathName)) +
           ",\"startType\":" + std::to_string(cfg->dwStartType) +
           ",\"account\":" + jsonText(narrow(cfg->lpServiceStartName)) + "}";
  }
  return failed("unknown command", 0);
}

// Wine's manager starts its own services for a while after the prefix comes
// up; a start of ours meanwhile can find it busy.
std::string settle() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!scm.h) return failed("OpenSCManager");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<BYTE> buf(64 * 1024);
  for (;;) {
    DWORD needed = 0, count = 0, resume = 0;
    if (!::EnumServicesStatusExW(scm.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_ACTIVE,
                                 buf.data(), static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr)) {
      return failed("EnumServicesStatusEx");
    }
    bool pending = false;
    const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
      pending = pending || services[i].ServiceStatusProcess.dwCurrentState == SERVICE_START_PENDING;
    }
    if (!pending) return ok;
    if (std::chrono::steady_clock::now() >= deadline) return failed("services still starting", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string certCommand(bool add, const std::string& storeName, const std::string& pemFile) {
  std::ifstream in(pemFile, std::ios::binary);
  if (!in) return failed("cannot read the PEM file", 0);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return failed("CryptStringToBinary");
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
    return failed("CryptStringToBinary");
  }
  // The registry store itself: under Wine the system store "ROOT" is a view
  // from which a deletion does not reach the registry.
  const std::wstring name = wide(storeName);
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name.c_str());
  if (!store) return failed("CertOpenStore");
  std::string answer = ok;
  if (add) {
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      answer = failed("CertAddEncodedCertificateToStore");
    }
  } else {
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (!wanted) {
      answer = failed("CertCreateCertificateContext");
    } else {
      PCCERT_CONTEXT found =
          ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
      if (!found) {
        answer = failed("not in the store", static_cast<DWORD>(CRYPT_E_NOT_FOUND));
      } else if (!::CertDeleteCertificateFromStore(found)) {
        answer = failed("CertDeleteCertificateFromStore");
      }
      ::CertFreeCertificateContext(wanted);
    }
  }
  ::CertCloseStore(store, 0);
  return answer;
}

// Wine keeps the setting in the registry, as Windows does.
std::string winhttpProxy(const std::string& proxy, const std::string& bypass) {
  std::wstring wproxy = wide(proxy);
  std::wstring wbypass = wide(bypass);
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxy == "none" ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if (proxy != "none") {
    info.lpszProxy = wproxy.data();
    info.lpszProxyBypass = wbypass.empty() ? nullptr : wbypass.data();
  }
  if (!::WinHttpSetDefaultProxyConfiguration(&info)) return failed("WinHttpSetDefaultProxyConfiguration");
  return ok;
}

// The service manager starts a service with the environment block built
// for its own token, not with its own environment; under Wine that block
// differs from an interactive process's (PROGRAMDATA among others).
// A text value under HKLM (REG_SZ or REG_EXPAND_SZ, not expanded), as
// UTF-8: reg.exe prints through the console's code page, which loses
// non-ASCII names.
std::string registryText(const std::string& key, const std::string& value) {
  const std::wstring wkey = wide(key), wvalue = wide(value);
  constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wvalue.c_str(), flags, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS) return failed("RegGetValue", static_cast<DWORD>(rc));
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, wkey.c_str(), wvalue.c_str(), flags, nullptr, text.data(), &size);
  if (rc != ERROR_SUCCESS) return failed("RegGetValue", static_cast<DWORD>(rc));
  return "{\"ok\":true,\"value\":" + jsonText(narrow(text.c_str())) + "}";
}

std::string serviceEnv(const std::string& name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) {
    return failed("OpenProcessToken");
  }
  void* block = nullptr;
  const BOOL built = ::CreateEnvironmentBlock(&block, token, FALSE);
  ::CloseHandle(token);
  if (!built) return failed("CreateEnvironmentBlock");
  std::string answer = failed("no such variable", 0);
  const std::wstring wanted = wide(name) + L"=";
  for (const wchar_t* p = static_cast<const wchar_t*>(block); *p; p += std::wcslen(p) + 1) {
    if (::CompareStringOrdinal(p, static_cast<int>(wanted.size()), wanted.c_str(), static_cast<int>(wanted.size()),
                               TRUE) != CSTR_EQUAL) {
      continue;
    }
    const std::wstring value(p + wanted.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), utf8.data(), n, nullptr,
                          nullptr);
    answer = "{\"ok\":true,\"value\":" + jsonText(utf8) + "}";
    break;
  }
  ::DestroyEnvironmentBlock(block);
  return answer;
}

DWORD processByName(const std::string& exeName) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const std::wstring wanted = wide(exeName);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD pid = 0;
  for (BOOL more = ::Process32FirstW(snap, &e); more && !pid; more = ::Process32NextW(snap, &e)) {
    if (::CompareStringOrdinal(e.szExeFile, -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL) pid = e.th32ProcessID;
  }
  ::CloseHandle(snap);
  return pid;
}

// The regions VirtualQueryEx reports: the whole address space in use
// (reserved or committed, the "virtual size"), what is committed, and of that
// what is private; with the process's own counters beside them.
std::string addressSpace(const std::string& exeName) {
  const DWORD pid = processByName(exeName);
  if (!pid) return failed("no such process", 0);
  HANDLE p = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!p) return failed("OpenProcess");
  unsigned long long reserved = 0, committed = 0, privateCommitted = 0, image = 0;
  MEMORY_BASIC_INFORMATION m{};
  for (char* at = nullptr; ::VirtualQueryEx(p, at, &m, sizeof m) == sizeof m;) {
    if (m.State == MEM_RESERVE) reserved += m.RegionSize;
    if (m.State == MEM_COMMIT) {
      committed += m.RegionSize;
      if (m.Type == MEM_PRIVATE) privateCommitted += m.RegionSize;
      if (m.Type == MEM_IMAGE) image += m.RegionSize;
    }
    char* next = static_cast<char*>(m.BaseAddress) + m.RegionSize;
    if (next <= at) break;
    at = next;
  }
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  const BOOL counted = ::GetProcessMemoryInfo(p, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c);
  ::CloseHandle(p);
  if (!counted) return failed("GetProcessMemoryInfo");
  return "{\"ok\":true,\"pid\":" + std::to_string(pid) + ",\"virtual\":" + std::to_string(reserved + committed) +
         ",\"reserved\":" + std::to_string(reserved) + ",\"committed\":" + std::to_string(committed) +
         ",\"privateCommitted\":" + std::to_string(privateCommitted) + ",\"image\":" + std::to_string(image) +
         ",\"pagefile\":" + std::to_string(c.PagefileUsage) + ",\"peakPagefile\":" +
         std::to_string(c.PeakPagefileUsage) + ",\"workingSet\":" + std::to_string(c.WorkingSetSize) +
         ",\"peakWorkingSet\":" + std::to_string(c.PeakWorkingSetSize) + "}";
}

// Handles kept open by "hold", with their manager's, by service name.
std::map<std::string, std::pair<SC_HANDLE, SC_HANDLE>> held;

std::string holdCommand(const std::string& cmd, const std::string& name) {
  if (cmd == "release") {
    auto it = held.find(name);
    if (it == held.end()) return failed("not held", 0);
    ::CloseServiceHandle(it->second.second);
    ::CloseServiceHandle(it->second.first);
    held.erase(it);
    return ok;
  }
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return failed("OpenSCManager");
  SC_HANDLE svc = ::OpenServiceW(scm, wide(name).c_str(), SERVICE_QUERY_STATUS);
  if (!svc) {
    const std::string answer = failed("OpenService");
    ::CloseServiceHandle(scm);
    return answer;
  }
  held[name] = {scm, svc};
  return ok;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string cmd, arg;
    words >> cmd >> arg;
    std::string rest;
    std::getline(words >> std::ws, rest);
    std::string answer;
    if (cmd.empty()) continue;
    if (cmd == "settle") {
      answer = settle();
    } else if (cmd == "vm") {
      answer = addressSpace(arg);
    } else if (cmd == "service-env") {
      answer = serviceEnv(arg);
    } else if (cmd == "hold" || cmd == "release") {
      answer = holdCommand(cmd, arg);
    } else if (cmd == "root-add" || cmd == "root-remove") {
      answer = certCommand(cmd == "root-add", "ROOT", arg + (rest.empty() ? "" : " " + rest));
    } else if (cmd == "cert-add" || cmd == "cert-remove") {
      answer = certCommand(cmd == "cert-add", arg, rest);
    } else if (cmd == "reg-text") {
      answer = registryText(arg, rest);
    } else if (cmd == "winhttp-proxy") {
      answer = winhttpProxy(arg, rest);
    } else {
      answer = serviceCommand(cmd, arg, rest);
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
