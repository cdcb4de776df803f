#include "platform/event_log.h"

namespace velto::platform::eventlog {

// The journal has the service's standard error: nothing more to write.
void report(Event, std::initializer_list<std::string_view>) {}

}  // namespace velto::platform::eventlog
