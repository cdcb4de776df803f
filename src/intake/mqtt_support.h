// Pieces of the MQTT connection that do not need a broker: the client's own
// diagnostics and the proxy taken from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::mqtt_detail {

// Keeps Paho's process-wide state for the life of the process: one idle
// client that is never connected nor destroyed. Paho frees that state when
// its last client goes, while its stopping threads may still write their
// trace (they do so after marking themselves stopped), which leaks the
// trace buffer each time. Call before creating a client.
void keepPahoInitialised();

// True only for the exact value "true".
bool debugSwitchedOn(const std::optional<std::string>& mqttDebug);

// Routes Paho's trace to standard output ("[MQTT DEBUG] ") and standard
// error ("[MQTT ERROR] "), or switches it off. Paho's trace is process-wide.
// `secret` is masked wherever it would appear.
void setTrace(bool on, std::string_view secret);

enum class TraceKind { Debug, Error, Hidden };
// Paho's levels: the detail levels are debug, ERROR is error, SEVERE and FATAL
// (its critical messages) are not shown.
TraceKind traceKind(int pahoLevel);

// One finished trace line (prefix, local date and time, message, line feed)
// with credentials masked: `secret`, and the proxy credentials Paho prints
// when it sets up or opens a proxy tunnel.
std::string traceLine(TraceKind kind, std::string_view message, std::string_view secret);

// The proxy for the broker URL, chosen as for every other connection
// (platform::proxyForUrl), in the form Paho takes: [user:password@]host:port.
// A value without a scheme is an http proxy; a missing port is the scheme's
// default.
std::optional<std::string> brokerProxy(std::string_view brokerUrl);
std::optional<std::string> pahoProxy(std::string_view proxyUrl);

}  // namespace velto::mqtt_detail
