// An MQTT message as the intake handlers see it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velto {

struct MqttMessage {
  std::string topic;
  // The client's own copy of the payload, lent for the handler's call: a job
  // message may be large, and a handler that keeps it copies it.
  std::string_view payload;
  std::uint16_t id = 0;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

using MqttHandler = std::function<void(const MqttMessage&)>;

}  // namespace velto
