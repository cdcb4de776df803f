#include "platform/console.h"

namespace velto::platform {

// A POSIX terminal has no Quick Edit mode.
Error DisableQuickEdit() { return {}; }

}  // namespace velto::platform
