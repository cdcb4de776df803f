#include "platform/event_log.h"

namespace velto::platform::eventlog {

// The journal has the service's standard error: nothing more to write.
void detail::writeToSystemLog(const std::string&, Event, const std::vector<std::string>&) {}

}  // namespace velto::platform::eventlog
