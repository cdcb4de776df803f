#include "intake/mqtt_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "core/callback_guard.h"
#include "core/log.h"
#include "intake/mqtt_support.h"
#include "platform/env.h"
#include "platform/event_log.h"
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
    (*h)(msg);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, HandlerPtr>> routes_;
};

// What Paho's callbacks share with the client and its reconnect thread: they
// may outlive the client object.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t losses = 0;  // connections lost so far
  bool stopping = false;
};

// How often a wait for the broker looks whether the connection was lost or
// the client is being released meanwhile.
constexpr std::chrono::milliseconds waitSlice{50};

class PahoMqttClient final : public MqttClient {
 public:
  explicit PahoMqttClient(const MqttOptions& opts) : maxReconnectInterval_(opts.maxReconnectInterval) {}
  PahoMqttClient(const PahoMqttClient&) = delete;
  PahoMqttClient& operator=(const PahoMqttClient&) = delete;

  // Never disconnected on purpose: the reconnecting ends and the object is
  // released.
  ~PahoMqttClient() override {
    {
      std::lock_guard lock(link_->mu);
      link_->stopping = true;
    }
    link_->cv.notify_all();
    if (reconnector_.joinable()) reconnector_.join();
  }

  // Creates the client; the error text is Paho's.
  Error create(const std::string& uri, const std::string& clientId) {
    try {
      mqtt_detail::keepPahoInitialised();
      client_ = std::make_unique<mqtt::async_client>(uri, clientId, mqtt::create_options(MQTTVERSION_3_1_1));
      // Paho calls these from its own C threads: nothing may leave them.
      client_->set_connection_lost_handler([arch = arch_, link = link_](const std::string& cause) {
        guardCallback("MQTT connection lost callback",
                      [&] { log::printf("MQTT connection lost (arch: {}): {}", arch, cause); });
        // Counted whatever happened above: the reconnect must follow.
        guardCallback("MQTT connection lost count", [&] {
          {
            std::lock_guard lock(link->mu);
            ++link->losses;
          }
          link->cv.notify_all();
        });
      });
      client_->set_connected_handler([arch = arch_](const std::string&) {
        guardCallback("MQTT connected callback",
                      [&] { log::printf("MQTT connected successfully (arch: {})", arch); });
      });
      client_->set_message_callback([router = router_](mqtt::const_message_ptr m) {
        guardCallback("MQTT message callback", [&] {
          if (m) router->deliver(*m);
        });
      });
    } catch (...) {
      client_.reset();
      return Error::make(exceptionText(std::current_exception()));
    }
    return {};
  }

  // The first connection, tried once; from then on every lost connection is
  // made again on a thread of the client's own.
  Error connect(mqtt::connect_options opts) {
    try {
      client_->connect(opts)->wait();
    } catch (...) {
      return Error::make(exceptionText(std::current_exception()));
    }
    opts_ = std::move(opts);
    reconnector_ = std::thread([this] { guardCallback("MQTT reconnect task", [&] { reconnectLoop(); }); });
    platform::eventlog::connectionSucceeded();
    return {};
  }

  Error subscribe(const std::string& topic, int qos, MqttHandler handler) override {
    // The handler is in place before the request, so that a retained message
    // sent right after the broker's answer finds it.
    auto h = std::make_shared<const MqttHandler>(std::move(handler));
    Router::HandlerPtr previous = router_->set(topic, h);
    Error err = await([&] { return client_->subscribe(topic, qos); });
    if (err) router_->restore(topic, h, std::move(previous));
    return err;
  }

  void setSessionLostHandler(SessionLostHandler handler) override {
    std::lock_guard lock(link_->mu);
    onSessionLost_ = std::move(handler);
    owed_ = false;
  }

 private:
  // Starts a request and waits for the broker's answer. Paho keeps a request
  // of a lost connection unanswered when the broker kept the session, so the
  // wait also ends with the connection, and when the client is released.
  Error await(const std::function<mqtt::token_ptr()>& request) {
    std::uint64_t losses = 0;
    {
      std::lock_guard lock(link_->mu);
      losses = link_->losses;
    }
    try {
      const mqtt::token_ptr tok = request();
      while (!tok->wait_for(waitSlice)) {
        std::lock_guard lock(link_->mu);
        if (link_->stopping) return Error::make("the client is being released");
        if (link_->losses != losses) return Error::make("connection lost before the broker answered");
      }
    } catch (...) {
      return Error::make(exceptionText(std::current_exception()));
    }
    return {};
  }

  // Connects again after each loss, with waits that double from 1 s up to
  // the longest, varied by up to a fifth so that many gateways do not come
  // back at the same moment. A reconnect that finds no session at the broker
  // calls the session-lost handler.
  void reconnectLoop() {
    std::minstd_rand random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    // Losses that a connection made since has answered. A loss counted later
    // is one of that connection.
    std::uint64_t answered = 0;
    std::unique_lock lock(link_->mu);
    for (;;) {
      link_->cv.wait(lock, [&] { return link_->stopping || link_->losses != answered; });
      if (link_->stopping) return;

      std::chrono::milliseconds interval = minReconnectInterval;
      bool sessionPresent = false;
      for (;;) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(interval * jitter(random));
        if (link_->cv.wait_for(lock, wait, [&] { return link_->stopping; })) return;
        const std::uint64_t losses = link_->losses;
        lock.unlock();
        log::printf("MQTT reconnecting (arch: {})", arch_);
        std::string why;
        const std::optional<bool> present = reconnect(why);
        if (present) {
          platform::eventlog::connectionSucceeded();
        } else {
          platform::eventlog::connectionFailed(fmt::format("failed to reconnect to mqtt (arch: {}): {}", arch_, why));
        }
        lock.lock();
        if (link_->stopping) return;
        if (present) {
          answered = losses;
          sessionPresent = *present;
          break;
        }
        interval = std::min<std::chrono::milliseconds>(interval * 2, maxReconnectInterval_);
      }

      if (!onSessionLost_ || (sessionPresent && !owed_)) continue;
      const SessionLostHandler handler = onSessionLost_;
      lock.unlock();
      Error err = handler(*this);
      lock.lock();
      // Subscriptions that did not all succeed are made again after the next
      // reconnect, whatever the broker then keeps.
      owed_ = static_cast<bool>(err);
    }
  }

  // One connection attempt: whether the broker kept the session, nothing
  // when the attempt failed (why: Paho's text, also in its trace).
  std::optional<bool> reconnect(std::string& why) {
    mqtt::token_ptr tok;
    try {
      tok = client_->connect(opts_);
    } catch (...) {
      why = exceptionText(std::current_exception());
      return std::nullopt;
    }
    if (Error err = await([&] { return tok; })) {
      why = err.message();
      return std::nullopt;
    }
    try {
      return tok->get_connect_response().is_session_present();
    } catch (...) {
      why = exceptionText(std::current_exception());
      return std::nullopt;
    }
  }

  const std::string arch_{platform::archName()};
  const std::chrono::seconds maxReconnectInterval_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::unique_ptr<mqtt::async_client> client_;
  mqtt::connect_options opts_;
  // Under link_->mu.
  SessionLostHandler onSessionLost_;
  bool owed_ = false;
  std::thread reconnector_;
};

std::string clientIdFor(std::string_view workspaceId, std::string_view gatewayId) {
  return fmt::format("{}{}-{}", clientIdPrefix, workspaceId, gatewayId);
}

// "failed to connect to mqtt (arch: %s): %w", logged as "Connection error: ...".
Error connectFailure(const Error& cause) {
  Error err = Error::wrapWithText(
      fmt::format("failed to connect to mqtt (arch: {}): {}", platform::archName(), cause), cause);
  log::printf("Connection error: {}", err);
  return err;
}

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
  // Reconnecting is the client's own (PahoMqttClient::reconnectLoop): Paho's
  // automatic reconnect does not tell whether the broker kept the session.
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

  auto client = std::make_unique<PahoMqttClient>(opts);
  if (Error err = client->create(url, clientIdFor(workspaceId, gatewayId))) return connectFailure(err);

  log::printf("Attempting MQTT connection (arch: {}, buffers: {} KB)...", arch, webSocketBufferKB);
  if (Error err = client->connect(std::move(co))) return connectFailure(err);
  log::printf("MQTT client connected successfully (arch: {})", arch);
  return std::unique_ptr<MqttClient>(std::move(client));
}

Error probeMQTTConnection(std::string_view token, std::string_view workspaceId, std::string_view gatewayId,
                          std::string_view iotHostname, std::string_view authorizerName, const MqttOptions& opts) {
  const std::string url = getIotEndpoint(iotHostname, authorizerName);
  log::printf("Connecting to MQTT with URL: {}", url);
  mqtt::connect_options co = connectOptions(url, token, opts);
  co.set_clean_session(true);
  mqtt_detail::setTrace(false, {});
  std::unique_ptr<mqtt::async_client> client;
  try {
    mqtt_detail::keepPahoInitialised();
    client = std::make_unique<mqtt::async_client>(url, clientIdFor(workspaceId, gatewayId),
                                                  mqtt::create_options(MQTTVERSION_3_1_1));
    client->connect(co)->wait();
  } catch (...) {
    return connectFailure(Error::make(exceptionText(std::current_exception())));
  }
  log::printf("MQTT client connected successfully (arch: {})", platform::archName());
  try {
    client->disconnect()->wait();
  } catch (...) {
    return Error::wrap("failed to disconnect from mqtt", Error::make(exceptionText(std::current_exception())));
  }
  return {};
}

}  // namespace velto
