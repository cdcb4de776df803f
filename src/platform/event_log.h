// Events for the log an administrator reads: on Windows the Application log,
// under the service's event source (registered by velto-etl install, its texts
// in the message table of velto-etl-service.exe). Standard error of a service
// is lost there, and service.log is off unless configured. POSIX writes none:
// the journal keeps a service's standard error already.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace velto::platform::eventlog {

// Failed connection attempts reach the log once they have gone on this often
// and this long (a broker restart stays out), then at most once per interval
// while they last.
inline constexpr int ConnectionEventThreshold = 3;
inline constexpr std::chrono::minutes ConnectionEventMinOutage{1};
inline constexpr std::chrono::hours ConnectionEventInterval{1};

// What happened; the number is the event's id in the log (see messages.mc),
// and each takes the texts its message inserts, in order.
enum class Event {
  ServiceStarted = 1,            // version, build time
  ServiceStopped = 2,            //
  ConfigError = 3,               // the configuration error's text
  UpdateSucceeded = 4,           // from version, to version
  UpdateFailed = 5,              // from version, to version, the reason
  CrashLoopRolledBack = 6,       //
  CrashLoopRollbackFailed = 7,   // the reason
  ConnectionFailing = 8,         // for how long, failed attempts, the last error
  ConnectionRestored = 9,        // failed attempts, over how long
};

// The event source's name (the service's), asked for at each event. Until
// it is set, or while it gives an empty name, no event is written.
void setSource(std::function<std::string()> name);

// Writes one event. Never fails the caller: an event that cannot be written
// is lost. The texts must hold no secret.
void report(Event event, std::initializer_list<std::string_view> texts = {});

// Where events go instead of the system's log (the tests); an empty sink
// restores it.
using Sink = std::function<void(Event, const std::vector<std::string>& texts)>;
void setSink(Sink sink);

// Decides which of a run of failed connection attempts reach the log: one
// when the failures have gone on for both `threshold` attempts and
// `minOutage`, then at most one per `interval` while they last; and after a
// run that reached the log, the first success. A plain rule on given times,
// so that the process-wide watch below and the tests share it.
class ConnectionFailureGate {
 public:
  ConnectionFailureGate(int threshold = ConnectionEventThreshold,
                        Clock::duration minOutage = ConnectionEventMinOutage,
                        Clock::duration interval = ConnectionEventInterval)
      : threshold_(threshold), minOutage_(minOutage), interval_(interval) {}

  // A failed attempt at `now`: true when it is to be written.
  bool failed(Clock::time_point now);
  // A successful connection: true when the end of a written run is to be.
  // Starts a new run either way.
  bool succeeded();

  // The run so far: failed attempts and the time since the first.
  int failures() const { return failures_; }
  Clock::duration outage(Clock::time_point now) const { return failures_ ? now - first_ : Clock::duration::zero(); }

 private:
  int threshold_;
  Clock::duration minOutage_;
  Clock::duration interval_;
  int failures_ = 0;
  Clock::time_point first_{};
  bool written_ = false;
  Clock::time_point lastWritten_{};
};

// The process-wide watch of the connection to the cloud (API registration,
// broker): each failed attempt and each success, through one gate, to
// ConnectionFailing and ConnectionRestored events.
void connectionFailed(std::string_view error);
void connectionSucceeded();

namespace detail {
// The system's log under the source `source` (nothing on POSIX).
void writeToSystemLog(const std::string& source, Event event, const std::vector<std::string>& texts);
}  // namespace detail

}  // namespace velto::platform::eventlog
