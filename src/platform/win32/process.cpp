/*
 * Starts a child process detached from the console with its output going to a file, and looks up
 * facts about this process and others. ChildOutput::create opens the file with an inheritable
 * handle, and startDetached hands that handle to the child beside an empty input, so the output
 * has to be created before the start. The object startDetached returns owns the process handle,
 * which is why wait() can still read the exit code after the child has ended. Opening and starting
 * report failures as errors, while the lookups answer with 0, false or an empty list.
 */
#include "platform/process.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/win32/private_acl.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform {
namespace {

// Both null and INVALID_HANDLE_VALUE mean there is nothing to close: CreateFileW and
// CreateToolhelp32Snapshot signal failure with the latter.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Owns `h`. Destroying it only closes the handle and leaves the child running; while it is open,
// Windows does not give the pid to another process.
class Process final : public ProcessHandle {
 public:
  Process(HANDLE h, DWORD pid) : h_(h), pid_(pid) {}
  ~Process() override { ::CloseHandle(h_); }
  std::uint32_t pid() const override { return pid_; }
  // Blocks without a time limit, and -1 means the wait or the query failed. Codes above 0x7FFFFFFF
  // come back negative: 0xC0000005 becomes -1073741819.
  int wait() override {
    if (::WaitForSingleObject(h_, INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!::GetExitCodeProcess(h_, &code)) return -1;
    return static_cast<int>(code);
  }

 private:
  HANDLE h_;
  DWORD pid_;
};

// One argument as the C runtime's command-line parser reads it back.
void appendArg(std::wstring& out, const std::wstring& arg) {
  if (!out.empty()) out.push_back(L' ');
  // An empty argument has to be quoted, or it would vanish between two blanks and shift those
  // after it.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      // Backslashes are special only before a quote. The run itself is already copied, so adding
      // its length plus one doubles it and escapes the quote: for a\"b one backslash is there, two
      // are added, and the parser reads the three as one backslash and a plain quote.
      out.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, L'\\');
  out.push_back(L'"');
}

}  // namespace

Result<ChildOutput> ChildOutput::create(const std::string& path) {
  auto w = win32::toUtf16(path);
  if (!w) return Error::make(fmt::format("open {}: {}", path, w.error()));
  auto self = win32::processAccount();
  if (!self) return Error::wrap(fmt::format("open {}", path), self.error());
  auto sd = win32::privateDescriptor(*self);
  if (!sd) return Error::wrap(fmt::format("open {}", path), sd.error());
  // Inheritable: the child gets it as its standard output and error.
  SECURITY_ATTRIBUTES sa = sd->attributes(/*inherit=*/true);
  // CREATE_ALWAYS empties a file left from an earlier run. The sharing mode lets others read the
  // output while the child is still writing it.
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::windowsPathError("open", path, ::GetLastError());
  return ChildOutput(reinterpret_cast<std::intptr_t>(h), path);
}

void ChildOutput::closeNative() {
  // -1 is INVALID_HANDLE_VALUE as an integer and stands for holding no handle.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::unique_ptr<ProcessHandle>> startDetached(const std::string& executable,
                                                     const std::vector<std::string>& args, const ChildOutput& output,
                                                     const DetachedOptions& opts) {
  (void)opts;  // systemd only
  const auto fail = [&](DWORD code) { return win32::windowsPathError("fork/exec", executable, code); };
  auto exe = win32::toUtf16(executable);
  if (!exe) return Error::make(fmt::format("fork/exec {}: {}", executable, exe.error()));
  std::wstring cmd;
  appendArg(cmd, *exe);
  for (const auto& a : args) {
    auto w = win32::toUtf16(a);
    if (!w) return Error::make(fmt::format("fork/exec {}: {}", executable, w.error()));
    appendArg(cmd, *w);
  }

  // A handle named in the attribute list below must itself be inheritable, hence TRUE here.
  // Reading from NUL gives the child end of file at once.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return fail(::GetLastError());
  HANDLE out = reinterpret_cast<HANDLE>(output.native());

  // Only these two handles reach the child, whatever else is inheritable.
  HANDLE inherited[2] = {nul.get(), out};
  // The call with a null list is expected to fail; it only stores the needed size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> buf(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(::GetLastError());
  // The list keeps a pointer to `inherited` and no copy, so the array has to live until the
  // process has been created.
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    return fail(err);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  // No console and not in the agent's console process group.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
  // Inheritance must be TRUE for the handle list to count. CreateProcessW may write into the
  // command line, so it gets the string's own buffer.
  const BOOL ok = ::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                   &si.StartupInfo, &pi);
  // Taken before the cleanup call, which could overwrite the last error.
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!ok) return fail(err);
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<ProcessHandle>(std::make_unique<Process>(pi.hProcess, pi.dwProcessId));
}

bool underSystemd() { return false; }

std::uint32_t parentProcessId() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is filled in first.
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  }
  return 0;
}

// An ended process can still be opened while someone holds a handle to it, so the exit code
// decides. A process that cannot be opened counts as not running.
bool processRunning(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!h) return false;
  DWORD code = 0;
  const BOOL ok = ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  return ok && code == STILL_ACTIVE;
}

std::vector<std::string> commandLine() {
  std::vector<std::string> out;
  int n = 0;
  // The array and its strings are one block, so a single LocalFree releases them all.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(win32::fromUtf16(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace velto::platform
