#include "intake/mqtt_support.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <mutex>

#include "core/callback_guard.h"
#include "core/log.h"
#include "platform/proxy.h"

namespace velto::mqtt_detail {
namespace {

constexpr std::string_view debugPrefix = "[MQTT DEBUG] ";
constexpr std::string_view errorPrefix = "[MQTT ERROR] ";
constexpr std::string_view mask = "***";

// Paho's trace callback takes no context, so the secret to mask is global.
std::mutex& traceMu() {
  static std::mutex m;
  return m;
}

std::string& traceSecret() {
  static std::string s;
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// Masks what follows each `marker` up to the end of its line, a quote or a
// blank.
void maskAfter(std::string& s, std::string_view marker) {
  for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at)) {
    at += marker.size();
    size_t end = s.find_first_of("\r\n\" ", at);
    if (end == std::string::npos) end = s.size();
    s.replace(at, end - at, mask);
    at += mask.size();
  }
}

void onTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  guardCallback("MQTT trace callback", [&] {
    if (!message) return;
    const TraceKind kind = traceKind(level);
    if (kind == TraceKind::Hidden) return;
    std::lock_guard lock(traceMu());
    const std::string line = traceLine(kind, message, traceSecret());
    std::FILE* out = kind == TraceKind::Debug ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  });
}

}  // namespace

void keepPahoInitialised() {
  static const MQTTAsync idle = [] {
    MQTTAsync handle = nullptr;
    // Not reached: it never connects. A failure only leaves the race open.
    if (MQTTAsync_create(&handle, "tcp://localhost:1883", "velto-etl-idle", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS) {
      handle = nullptr;
    }
    return handle;
  }();
  (void)idle;
}

bool debugSwitchedOn(const std::optional<std::string>& mqttDebug) { return mqttDebug && *mqttDebug == "true"; }

void setTrace(bool on, std::string_view secret) {
  {
    std::lock_guard lock(traceMu());
    traceSecret() = on ? std::string(secret) : std::string();
  }
  if (on) {
    // The protocol level: connection steps and packets. The levels below
    // it trace every function call.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
    MQTTAsync_setTraceCallback(onTrace);
  } else {
    MQTTAsync_setTraceCallback(nullptr);
  }
}

TraceKind traceKind(int pahoLevel) {
  if (pahoLevel >= MQTTASYNC_TRACE_SEVERE) return TraceKind::Hidden;
  if (pahoLevel == MQTTASYNC_TRACE_ERROR) return TraceKind::Error;
  return TraceKind::Debug;
}

std::string traceLine(TraceKind kind, std::string_view message, std::string_view secret) {
  // Paho stamps its messages itself ("20240131 235959.123 "); the line gets
  // the logger's stamp instead.
  if (message.size() > 20 && message[8] == ' ' && message[15] == '.' && message[19] == ' ' &&
      std::all_of(message.begin(), message.begin() + 8, isDigit) &&
      std::all_of(message.begin() + 9, message.begin() + 15, isDigit) &&
      std::all_of(message.begin() + 16, message.begin() + 19, isDigit)) {
    message.remove_prefix(20);
  }
  std::string text(message);
  replaceAll(text, secret, mask);
  // Paho prints the Basic credentials of a proxy when it sets the proxy up
  // and again inside the CONNECT request it traces.
  maskAfter(text, "proxy auth to ");
  maskAfter(text, "Proxy-authorization: Basic ");
  std::string line(kind == TraceKind::Error ? errorPrefix : debugPrefix);
  line.append(log::prefixFor(std::chrono::system_clock::now())).append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

std::optional<std::string> pahoProxy(std::string_view url) {
  std::string_view scheme = "http";
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (url.empty()) return std::nullopt;
  // The port is whatever follows the last colon after the credentials and
  // outside an IPv6 literal's brackets.
  const size_t at = url.rfind('@');
  const std::string_view host = at == std::string_view::npos ? url : url.substr(at + 1);
  if (host.empty()) return std::nullopt;
  const size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos;
  std::string out(url);
  if (!hasPort) out.append(scheme == "https" ? ":443" : ":80");
  return out;
}

std::optional<std::string> brokerProxy(std::string_view brokerUrl) {
  const auto proxy = platform::proxyForUrl(brokerUrl);
  if (!proxy) return std::nullopt;
  return pahoProxy(*proxy);
}

}  // namespace velto::mqtt_detail
