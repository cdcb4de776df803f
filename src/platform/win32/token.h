// The interactive-session rule over a token's group list, apart from the
// token so that it can be tried with any list.
#pragma once

#include <windows.h>

#include <span>

namespace velto::platform::win32 {

// The first group equal to `interactive` answers true, the first equal to
// `service` false; neither: false.
bool interactiveByGroups(std::span<const SID_AND_ATTRIBUTES> groups, PSID interactive, PSID service);

}  // namespace velto::platform::win32
