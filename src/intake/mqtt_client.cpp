#include "intake/mqtt_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "intake/mqtt_support.h"
#include "platform/env.h"
#include "platform/system.h"

namespace velto {
namespace {

constexpr std::string_view mqttUserName = "velto";
constexpr std::string_view clientIdPrefix = "velto-etl-gateway/";
constexpr std::string_view authorizerQuery = "x-amz-customauthorizer-name=";
constexpr std::chrono::seconds minReconnectInterval{1};
// Paho sizes its WebSocket read and write buffers to each frame and offers no
// setting for them, so no fixed buffer exists to report.
constexpr int webSocketBufferKB = 0;

constexpr std::string_view osName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

// Paho C++ 1.2 keeps the message identifier in the C struct without a
// getter; explicit instantiation is allowed to name the private member.
MQTTAsync_message mqtt::message::*messageStruct();
template <MQTTAsync_message mqtt::message::*M>
struct MessageStructAccess {
  friend MQTTAsync_message mqtt::message::*messageStruct() { return M; }
};
template struct MessageStructAccess<&mqtt::message::msg_>;

// The payload stays in Paho's message, which outlives the handler's call.
MqttMessage toMessage(const mqtt::message& m) {
  MqttMessage out;
  out.topic = m.get_topic();
  out.payload = m.get_payload_str();
  out.id = static_cast<std::uint16_t>((m.*messageStruct()).msgid);
  out.qos = static_cast<std::uint8_t>(m.get_qos());
  out.retained = m.is_retained();
  out.duplicate = m.is_duplicate();
  return out;
}

// MQTT topic filter matching: "+" is one level, a final "#" any number of
// levels including none.
bool topicMatches(std::string_view filter, std::string_view topic) {
  for (;;) {
    const size_t fEnd = filter.find('/');
    const std::string_view fLevel = filter.substr(0, fEnd);
    if (fLevel == "#") return true;
    const size_t tEnd = topic.find('/');
    const std::string_view tLevel = topic.substr(0, tEnd);
    if (fLevel != "+" && fLevel != tLevel) return false;
    if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
      if (fEnd == std::string_view::npos && tEnd == std::string_view::npos) return true;
      // "a/#" also matches "a".
      return tEnd == std::string_view::npos && filter.substr(fEnd + 1) == "#";
    }
    filter.remove_prefix(fEnd + 1);
    topic.remove_prefix(tEnd + 1);
  }
}

std::string exceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(std::move(p));
  } catch (const mqtt::exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The subscribed handlers. Shared with Paho's message callback, so that a
// message in delivery while the client is released finds them intact.
class Router {
 public:
  using HandlerPtr = std::shared_ptr<const MqttHandler>;

  // Subscribing a topic again replaces its handler; returns the one replaced.
  HandlerPtr set(const std::string& topic, HandlerPtr h) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) { return r.first == topic; });
    if (it == routes_.end()) {
      routes_.emplace_back(topic, std::move(h));
      return nullptr;
    }
    return std::exchange(it->second, std::move(h));
  }

  // Undoes set() after a failed subscription.
  void restore(const std::string& topic, const HandlerPtr& h, HandlerPtr previous) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const auto& r) { return r.first == topic && r.second == h; });
    if (it == routes_.end()) return;
    if (previous) {
      it->second = std::move(previous);
    } else {
      routes_.erase(it);
    }
  }

  // On Paho's delivery thread, one message at a time.
  void deliver(const mqtt::message& m) const {
    const MqttMessage msg = toMessage(m);
    HandlerPtr h;
    {
      std::lock_guard lock(mu_);
      // The subscription of the exact topic, else the first subscribed
      // filter that matches.
      for (const auto& [filter, handler] : routes_) {
        if (filter == msg.topic) h = handler;
      }
      for (auto it = routes_.begin(); it != routes_.end() && !h; ++it) {
        if (topicMatches(it->first, msg.topic)) h = it->second;
      }
    }
    // A message of a subscription kept by the broker from an earlier run
    // can arrive before anything is subscribed here; it has no handler.
    if (!h || !*h) return;
    try {
      (*h)(msg);
    } catch (...) {
      // Nothing may unwind into Paho's C thread.
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, HandlerPtr>> routes_;
};

class PahoMqttClient final : public MqttClient {
 public:
  PahoMqttClient() = default;
  PahoMqttClient(const PahoMqttClient&) = delete;
  PahoMqttClient& operator=(const PahoMqttClient&) = delete;

  // Never disconnected on purpose: releasing the object is all.
  ~PahoMqttClient() override = default;

  // Creates the client; the error text is Paho's.
  Error create(const std::string& uri, const std::string& clientId) {
    try {
      client_ = std::make_unique<mqtt::async_client>(uri, clientId, mqtt::create_options(MQTTVERSION_3_1_1));
      const std::string arch(platform::archName());
      client_->set_connection_lost_handler([arch](const std::string& cause) {
        log::printf("MQTT connection lost (arch: {}): {}", arch, cause);
      });
      // Paho asks for new credentials just before each automatic reconnect
      // attempt; nothing is changed.
      client_->set_update_connection_handler([arch](mqtt::connect_data&) {
        log::printf("MQTT reconnecting (arch: {})", arch);
        return false;
      });
      client_->set_connected_handler(
          [arch](const std::string&) { log::printf("MQTT connected successfully (arch: {})", arch); });
      client_->set_message_callback([router = router_](mqtt::const_message_ptr m) {
        if (m) router->deliver(*m);
      });
    } catch (...) {
      client_.reset();
      return Error::make(exceptionText(std::current_exception()));
    }
    return {};
  }

  Error connect(mqtt::connect_options opts) {
    try {
      client_->connect(std::move(opts))->wait();
    } catch (...) {
      return Error::make(exceptionText(std::current_exception()));
    }
    return {};
  }

  Error subscribe(const std::string& topic, int qos, MqttHandler handler) override {
    // The handler is in place before the request, so that a retained message
    // sent right after the broker's answer finds it.
    auto h = std::make_shared<const MqttHandler>(std::move(handler));
    Router::HandlerPtr previous = router_->set(topic, h);
    try {
      client_->subscribe(topic, qos)->wait();
    } catch (...) {
      router_->restore(topic, h, std::move(previous));
      return Error::make(exceptionText(std::current_exception()));
    }
    return {};
  }

 private:
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<mqtt::async_client> client_;
};

mqtt::connect_options connectOptions(const std::string& url, std::string_view token, const MqttOptions& opts) {
  mqtt::ssl_options ssl;
  ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);  // the lowest allowed; 1.3 is negotiated when offered
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);  // without it Paho does not check the host name
  // No trust store: OpenSSL's default paths, which honour SSL_CERT_FILE and
  // SSL_CERT_DIR.

  mqtt::connect_options co;
  co.set_ssl(std::move(ssl));
  co.set_user_name(std::string(mqttUserName));
  co.set_password(std::string(token));
  co.set_clean_session(false);
  co.set_automatic_reconnect(minReconnectInterval, opts.maxReconnectInterval);
  co.set_keep_alive_interval(opts.keepAlive);
  co.set_connect_timeout(opts.connectTimeout);
  // 3.1.1 first, 3.1 when the broker refuses it.
  co.set_mqtt_version(MQTTVERSION_DEFAULT);
  if (auto proxy = mqtt_detail::brokerProxy(url)) co.set_https_proxy(*proxy);
  return co;
}

}  // namespace

std::string getIotEndpoint(std::string_view hostname, std::string_view authorizerName) {
  log::printf("Using MQTT authorizer: {}", authorizerName);
  std::string url = fmt::format("wss://{}/mqtt?{}{}", hostname, authorizerQuery, authorizerName);
  log::printf("Generated MQTT WebSocket URL: {}", url);
  return url;
}

Result<std::unique_ptr<MqttClient>> GetMQTTClient(const Context& /*ctx*/, std::string_view token,
                                                  std::string_view workspaceId, std::string_view gatewayId,
                                                  std::string_view iotHostname, std::string_view authorizerName,
                                                  const MqttOptions& opts) {
  const std::string_view arch = platform::archName();
  log::printf("MQTT Client Architecture: {}/{}", osName(), arch);
  const std::string url = getIotEndpoint(iotHostname, authorizerName);
  log::printf("Connecting to MQTT with URL: {}", url);

  mqtt::connect_options co = connectOptions(url, token, opts);
  mqtt_detail::setTrace(mqtt_detail::debugSwitchedOn(platform::getEnv("MQTT_DEBUG")), token);

  const auto fail = [arch](const Error& cause) -> Error {
    Error err = Error::wrapWithText(fmt::format("failed to connect to mqtt (arch: {}): {}", arch, cause), cause);
    log::printf("Connection error: {}", err);
    return err;
  };

  const std::string clientId = fmt::format("{}{}-{}", clientIdPrefix, workspaceId, gatewayId);
  auto client = std::make_unique<PahoMqttClient>();
  if (Error err = client->create(url, clientId)) return fail(err);

  log::printf("Attempting MQTT connection (arch: {}, buffers: {} KB)...", arch, webSocketBufferKB);
  if (Error err = client->connect(std::move(co))) return fail(err);
  log::printf("MQTT client connected successfully (arch: {})", arch);
  return std::unique_ptr<MqttClient>(std::move(client));
}

}  // namespace velto
