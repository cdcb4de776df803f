// An MQTT message as the intake handlers see it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velto {

struct MqttMessage {
  std::string topic;
  std::string payload;
  std::uint16_t id = 0;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

using MqttHandler = std::function<void(const MqttMessage&)>;

}  // namespace velto
