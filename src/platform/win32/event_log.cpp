/*
 * Writes agent events to the Windows event log, and creates or deletes the registry key that ties
 * a source name to its message file. Writing is best effort: writeToSystemLog returns quietly when
 * the source name does not convert or the log cannot be opened, while registering and removing a
 * source report their errors. An entry's type is derived from its message id, so the two agree.
 */
#include "platform/event_log.h"

#include <windows.h>

#include <vector>

#include "platform/win32/event_source.h"
#include "platform/win32/messages.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::platform::win32 {

DWORD eventMessageId(eventlog::Event e) {
  using eventlog::Event;
  switch (e) {
    case Event::ServiceStarted: return MSG_SERVICE_STARTED;
    case Event::ServiceStopped: return MSG_SERVICE_STOPPED;
    case Event::ConfigError: return MSG_CONFIG_ERROR;
    case Event::UpdateSucceeded: return MSG_UPDATE_SUCCEEDED;
    case Event::UpdateFailed: return MSG_UPDATE_FAILED;
    case Event::CrashLoopRolledBack: return MSG_CRASH_LOOP_ROLLED_BACK;
    case Event::CrashLoopRollbackFailed: return MSG_CRASH_LOOP_ROLLBACK_FAILED;
    case Event::ConnectionFailing: return MSG_CONNECTION_FAILING;
    case Event::ConnectionRestored: return MSG_CONNECTION_RESTORED;
  }
  // Reached only by a value outside the cases above.
  return 0;
}

WORD eventType(DWORD id) {
  // The top two bits of a message id are its severity. With the standard codes, 0xC0000005 >> 30
  // is 3, an error, and 2 is a warning; success (0) and informational (1) take the default.
  switch (id >> 30) {
    case STATUS_SEVERITY_ERROR: return EVENTLOG_ERROR_TYPE;
    case STATUS_SEVERITY_WARNING: return EVENTLOG_WARNING_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace velto::platform::win32

namespace velto::platform::eventlog {
namespace {

namespace win = platform::win32;

// An insertion string may hold 31839 characters, an event about 32 KB in
// all: a long error text is cut rather than the event lost.
constexpr std::size_t maxTextLength = 8000;

}  // namespace

void detail::writeToSystemLog(const std::string& source, Event event, const std::vector<std::string>& texts) {
  auto wsource = win::toUtf16(source);
  if (!wsource) return;
  std::vector<std::wstring> wide;
  for (const std::string& t : texts) {
    // The cut counts bytes of the source string, before conversion. A text that does not convert
    // becomes "?" instead of being left out, so the texts after it keep their insertion numbers.
    auto w = win::toUtf16(std::string_view(t).substr(0, maxTextLength));
    wide.push_back(w ? std::move(w).value() : std::wstring(L"?"));
  }
  std::vector<LPCWSTR> strings;
  // Pointers are taken only once `wide` is complete: growing it could move the strings and leave
  // earlier pointers dangling.
  for (const auto& w : wide) strings.push_back(w.c_str());
  // Opened for each event: they are rare, and the source may change (the
  // service's own name is known only once the service manager has started it).
  HANDLE h = ::RegisterEventSourceW(nullptr, wsource->c_str());
  if (!h) return;
  const DWORD id = win::eventMessageId(event);
  ::ReportEventW(h, win::eventType(id), 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                 strings.empty() ? nullptr : strings.data(), nullptr);
  ::DeregisterEventSource(h);
}

}  // namespace velto::platform::eventlog

namespace velto::platform::win32 {
namespace {

std::wstring sourceKey(const std::wstring& name) { return std::wstring(EventSourceParentKey) + L"\\" + name; }

}  // namespace

Error registerEventSource(const std::string& name, const std::string& messageFile) {
  auto wname = toUtf16(name);
  if (!wname) return wname.error();
  auto wfile = toUtf16(messageFile);
  if (!wfile) return wfile.error();
  HKEY key = nullptr;
  // Opens the key if it already exists, so registering again overwrites the two values.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey(*wname).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
  if (rc != ERROR_SUCCESS) return windowsError(static_cast<std::uint32_t>(rc));
  const DWORD types = EventSourceTypes;
  // The size is in bytes and includes the terminating null: the 8 characters of C:\a.exe give (8 +
  // 1) * 2 = 18.
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(wfile->c_str()),
                        static_cast<DWORD>((wfile->size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return windowsError(static_cast<std::uint32_t>(rc));
  return {};
}

Result<bool> removeEventSource(const std::string& name) {
  auto wname = toUtf16(name);
  if (!wname) return wname.error();
  // Deletes the key with its values, but fails if it has subkeys.
  const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey(*wname).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return windowsError(static_cast<std::uint32_t>(rc));
  return true;
}

}  // namespace velto::platform::win32
