// A service's event source in the Application log: what velto-etl install
// registers and uninstall removes, so that Event Viewer finds the texts of
// the agent's events in the message table of its executable.
#pragma once

#include <windows.h>

#include <string>

#include "core/error.h"
#include "platform/event_log.h"

namespace velto::platform::win32 {

// Under HKEY_LOCAL_MACHINE; one key per source below it.
inline constexpr const wchar_t* EventSourceParentKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// The kinds of event the agent writes.
inline constexpr DWORD EventSourceTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Creates or updates the source `name`, its messages in `messageFile` (the
// service's executable). Needs administrative rights (access denied,
// classified PermissionDenied, otherwise).
Error registerEventSource(const std::string& name, const std::string& messageFile);

// Removes the source; false when there was none. The events written stay in
// the log.
Result<bool> removeEventSource(const std::string& name);

// An event's id in the message table (its number with the severity bits),
// and the kind of log entry that severity makes.
DWORD eventMessageId(eventlog::Event event);
WORD eventType(DWORD messageId);

}  // namespace velto::platform::win32
