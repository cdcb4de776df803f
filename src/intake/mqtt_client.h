// The connection to the cloud's MQTT broker over secure WebSocket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"
#include "intake/mqtt_message.h"

namespace velto {

// A connected client. It reconnects by itself after a lost connection and is
// never disconnected: it lives until the process ends (destroying it ends the
// reconnecting and releases the object).
class MqttClient {
 public:
  virtual ~MqttClient() = default;
  // Subscribes with the given quality of service and waits for the broker's
  // answer. Messages reach the handler on the client's delivery thread, one
  // at a time, in order of arrival.
  virtual Error subscribe(const std::string& topic, int qos, MqttHandler handler) = 0;

  // What to do when a reconnect finds no session at the broker (one
  // restarted without its saved state, or a session expired during a long
  // outage): its subscriptions are gone. Called on the client's reconnect
  // thread, where subscribe() may wait for the broker; an error has it called
  // again after the next reconnect, session or not. A reconnect that kept the
  // session calls nothing. An empty handler removes it.
  using SessionLostHandler = std::function<Error(MqttClient&)>;
  virtual void setSessionLostHandler(SessionLostHandler handler) = 0;
};

struct MqttOptions {
  std::chrono::seconds keepAlive = MQTTKeepAlive;
  std::chrono::seconds connectTimeout = MQTTConnectTimeout;
  std::chrono::seconds maxReconnectInterval = MQTTMaxReconnectInterval;
};

// wss://<hostname>/mqtt?x-amz-customauthorizer-name=<authorizerName>, the name
// inserted as it is. Logs the authorizer and the URL.
std::string getIotEndpoint(std::string_view hostname, std::string_view authorizerName);

// Creates, configures and connects the client (the first connection is tried
// once). ctx is accepted and not consulted.
Result<std::unique_ptr<MqttClient>> GetMQTTClient(const Context& ctx, std::string_view token,
                                                  std::string_view workspaceId, std::string_view gatewayId,
                                                  std::string_view iotHostname, std::string_view authorizerName,
                                                  const MqttOptions& opts = {});

// Connects once with the gateway's identity and a clean session, then
// disconnects: whether the broker takes the gateway, without a session left
// behind at the broker. The broker ends any other connection of the same
// client (a running agent's, which reconnects by itself and subscribes
// again). Fails as GetMQTTClient does; writes no diagnostics of the client.
Error probeMQTTConnection(std::string_view token, std::string_view workspaceId, std::string_view gatewayId,
                          std::string_view iotHostname, std::string_view authorizerName, const MqttOptions& opts = {});

}  // namespace velto
