// The event source against the real registry, and the message table as
// velto-etl-service.exe carries it (the file the source names), read back
// with FormatMessage as Event Viewer does.
#include "platform/win32/event_source.h"

#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/system.h"
#include "platform/win32/wide.h"

namespace velto::platform::win32 {
namespace {

using eventlog::Event;

std::wstring sourceKey(const std::string& name) {
  return std::wstring(EventSourceParentKey) + L"\\" + toUtf16(name).value();
}

// A value of the source's key: its type and bytes; type 0 when absent.
struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
};

Value readValue(const std::string& source, const wchar_t* value) {
  Value v;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return v;
  }
  DWORD size = 0;
  if (::RegQueryValueExW(key, value, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
    v.data.resize(size);
    ::RegQueryValueExW(key, value, nullptr, &v.type, v.data.data(), &size);
  }
  ::RegCloseKey(key);
  return v;
}

std::wstring wideString(const Value& v) {
  std::wstring s(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

bool keyExists(const std::string& source) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

TEST(EventSource, RegisteredUpdatedAndRemoved) {
  const std::string name = fmt::format("VeltoETL-EventTest-{}-{}", ::GetCurrentProcessId(), ::GetTickCount());
  // Outside code page 1252, as a Czech installation folder is.
  const std::string first = "C:\\P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\\velto-etl-service.exe";
  const std::string second = "D:\\Velto ETL\\velto-etl-service.exe";

  ASSERT_FALSE(registerEventSource(name, first));
  Value file = readValue(name, L"EventMessageFile");
  EXPECT_EQ(file.type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(wideString(file), toUtf16(first).value());
  Value types = readValue(name, L"TypesSupported");
  ASSERT_EQ(types.type, static_cast<DWORD>(REG_DWORD));
  ASSERT_EQ(types.data.size(), sizeof(DWORD));
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(types.data.data()),
            static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));

  // Installed again from elsewhere: the source follows the executable.
  ASSERT_FALSE(registerEventSource(name, second));
  EXPECT_EQ(wideString(readValue(name, L"EventMessageFile")), toUtf16(second).value());

  auto removed = removeEventSource(name);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(keyExists(name));
  auto again = removeEventSource(name);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(*again);
}

// The service's executable, built beside this test.
std::wstring serviceExecutable() {
  return toUtf16(joinPath({dirOf(executablePath().value()), "velto-etl-service.exe"})).value();
}

// The message's text with the inserts, as Event Viewer shows it.
std::wstring formatted(HMODULE module, DWORD id, const std::vector<std::wstring>& inserts) {
  std::vector<DWORD_PTR> args;
  for (const auto& s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  LPWSTR text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id, 0,
      reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list*>(args.empty() ? nullptr : args.data()));
  std::wstring out = n ? std::wstring(text, n) : std::wstring();
  if (text) ::LocalFree(text);
  return out;
}

struct MessageCase {
  Event event;
  WORD type;
  std::vector<std::wstring> inserts;
  // A phrase that tells this message from the others.
  std::wstring phrase;
};

TEST(EventMessages, InTheServiceExecutable) {
  HMODULE exe = ::LoadLibraryExW(serviceExecutable().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr) << "no velto-etl-service.exe beside the test: " << ::GetLastError();
  const std::vector<MessageCase> cases = {
      {Event::ServiceStarted, EVENTLOG_INFORMATION_TYPE, {L"0.1.0", L"2026-01-31_12:00:00"}, L"started"},
      {Event::ServiceStopped, EVENTLOG_INFORMATION_TYPE, {}, L"stopped"},
      {Event::ConfigError,
       EVENTLOG_ERROR_TYPE,
       {L"configuration validation failed: driver is required"},
       L"configuration cannot be used"},
      {Event::UpdateSucceeded, EVENTLOG_INFORMATION_TYPE, {L"0.1.0", L"0.2.0"}, L"was updated"},
      {Event::UpdateFailed,
       EVENTLOG_ERROR_TYPE,
       {L"0.1.0", L"0.2.0", L"failed to download service executable: 404 Not Found"},
       L"failed"},
      {Event::CrashLoopRolledBack, EVENTLOG_WARNING_TYPE, {}, L"previous version was restored"},
      {Event::CrashLoopRollbackFailed,
       EVENTLOG_ERROR_TYPE,
       {L"failed to restore backup: Access is denied."},
       L"could not be restored"},
      {Event::ConnectionFailing,
       EVENTLOG_WARNING_TYPE,
       {L"12m30s", L"7", L"failed to reconnect to mqtt (arch: 386): TCP/TLS connect failure"},
       L"could not connect to the cloud"},
      {Event::ConnectionRestored, EVENTLOG_INFORMATION_TYPE, {L"7", L"12m30s"}, L"connected to the cloud again"},
  };
  for (const auto& c : cases) {
    const int number = static_cast<int>(c.event);
    SCOPED_TRACE(number);
    const DWORD id = eventMessageId(c.event);
    // Event Viewer shows the low word as the event's id.
    EXPECT_EQ(id & 0xFFFF, static_cast<DWORD>(number));
    EXPECT_EQ(eventType(id), c.type);
    const std::wstring text = formatted(exe, id, c.inserts);
    ASSERT_FALSE(text.empty()) << "message " << number << " is not in the table: " << ::GetLastError();
    EXPECT_NE(text.find(c.phrase), std::wstring::npos) << fromUtf16(text);
    for (const auto& insert : c.inserts) EXPECT_NE(text.find(insert), std::wstring::npos) << fromUtf16(text);
    // Every placeholder was filled: one too many in the message would be left as it is.
    EXPECT_EQ(text.find(L'%'), std::wstring::npos) << fromUtf16(text);
  }
  ::FreeLibrary(exe);
}

}  // namespace
}  // namespace velto::platform::win32
