// The MQTT connection against a private mosquitto (tests/support/mosquitto.sh):
// a TLS websockets listener for the client under test and a plain listener
// from which the tests publish.
#include "intake/mqtt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <MQTTAsync.h>

#include "cloud/loopback_server.h"
#include "core/callback_fault.h"
#include "core/log.h"
#include "intake/mqtt_support.h"
#include "platform/env.h"
#include "platform/proxy.h"
#include "platform/system.h"
#include "platform/env_guard.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-5f1c9e-do-not-print";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The broker, started on first use and stopped when the binary's tests end.
class Broker {
 public:
  static Broker& get() {
    static Broker b;
    instance() = &b;
    return b;
  }
  static void stopIfStarted() {
    if (instance()) instance()->shutdown();
  }

  int plainPort() const { return plain_; }
  int wssPort() const { return wss_; }
  fs::path dir() const { return dir_; }
  std::string log() const { return readFile(dir_ / "mosquitto.log"); }

  void stop() { run(fmt::format("stop '{}'", dir_.string())); }
  // Stops it and drops its saved sessions: started again, it is a broker
  // restarted without persistence.
  void forget() { run(fmt::format("forget '{}'", dir_.string())); }
  // The broker goes with this process should it end without stopping it.
  void start() { run(fmt::format("start '{}' {} {} '{}' {}", dir_.string(), plain_, wss_, kToken, ::getpid())); }

 private:
  Broker() {
    std::string tmpl = (fs::temp_directory_path() / "velto-mosquitto-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    plain_ = freePort();
    wss_ = freePort();
    start();
    started_ = true;
  }

  void shutdown() {
    if (!started_) return;
    started_ = false;
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void run(const std::string& args) const {
    const std::string cmd = fmt::format("bash '{}' {} >'{}/script.out' 2>&1", script(), args, dir_.string());
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("mosquitto.sh " + args + ": " + readFile(dir_ / "script.out"));
    }
  }

  static std::string script() {
    if (const char* src = std::getenv("VELTO_SOURCE_DIR"); src && *src) {
      return std::string(src) + "/tests/support/mosquitto.sh";
    }
    return (fs::path(__FILE__).parent_path() / "../../support/mosquitto.sh").lexically_normal().string();
  }

  static Broker*& instance() {
    static Broker* p = nullptr;
    return p;
  }

  fs::path dir_;
  int plain_ = 0;
  int wss_ = 0;
  bool started_ = false;
};

class BrokerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Broker::stopIfStarted(); }
};
[[maybe_unused]] ::testing::Environment* const brokerEnvironment =
    ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

using velto::testing::EnvGuard;
using velto::testing::LoopbackServer;

// The process log, line by line without the date prefix.
class LogCapture {
 public:
  LogCapture() {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string l(line.substr(std::min<size_t>(20, line.size())));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::setSink({}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits until `line` has been logged at least n times.
  bool waitFor(const std::string& line, size_t n = 1, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n;
    });
  }
  bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls for up to 15 s.
template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 300 && !p(); ++i) std::this_thread::sleep_for(50ms);
  return p();
}

// A delivered message with a copy of its payload: the client lends the
// payload for the handler's call only.
struct Received {
  std::string topic;
  std::string payload;
  std::uint16_t id = 0;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

// Messages handed to a handler, with the thread that delivered each.
class Inbox {
 public:
  MqttHandler handler() {
    return [this](const MqttMessage& m) {
      std::lock_guard lock(mu_);
      messages_.push_back({m.topic, std::string(m.payload), m.id, m.qos, m.retained, m.duplicate});
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  std::vector<Received> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> messages_;
  std::vector<std::thread::id> threads_;
};

// Publishes on the broker's plain listener with mosquitto_pub: a second Paho
// client in this process would slow every connection down (Paho's shared
// network thread), so the publisher is a process of its own. With several
// payloads they go out in order over one connection.
void publish(const std::string& topic, const std::vector<std::string>& payloads, int qos, bool retained) {
  const Broker& b = Broker::get();
  std::string input;
  for (const auto& p : payloads) input.append(p).push_back('\n');
  const fs::path in = b.dir() / "publish.txt";
  std::ofstream(in, std::ios::binary) << input;
  const std::string source = payloads.size() == 1 && payloads[0].empty() ? "-n" : "-l";
  const std::string cmd =
      fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -u velto -P '{}' -i velto-test-publisher -t '{}' -q {} {} {} <'{}' "
                  ">'{}/publish.out' 2>&1",
                  b.plainPort(), kToken, topic, qos, retained ? "-r" : "", source, in.string(), b.dir().string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_pub: " + readFile(b.dir() / "publish.out"));
}

void publish(const std::string& topic, const std::string& payload, int qos, bool retained) {
  publish(topic, std::vector<std::string>{payload}, qos, retained);
}

// Writes whatever goes to a standard stream (1 or 2) into a file while it
// lives.
class StreamCapture {
 public:
  StreamCapture(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int f = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~StreamCapture() { finish(); }
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return readFile(file_);
  }

 private:
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = &Broker::get();
    // Only the test CA is trusted, through OpenSSL's default paths.
    env_.set("SSL_CERT_FILE", (broker_->dir() / "ca.crt").string());
    env_.unset("SSL_CERT_DIR");
    for (const char* v : {"MQTT_DEBUG", "HTTPS_PROXY", "https_proxy", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                          "NO_PROXY"}) {
      env_.unset(v);
    }
  }

  std::string host() const { return fmt::format("localhost:{}", broker_->wssPort()); }

  // Short timings; the reconnect waits are whole seconds in Paho.
  static MqttOptions quick() {
    MqttOptions o;
    o.keepAlive = 5s;
    o.connectTimeout = 3s;
    o.maxReconnectInterval = 1s;
    return o;
  }

  Result<std::unique_ptr<MqttClient>> connect(const std::string& gateway, const std::string& host,
                                              const std::string& token = kToken) {
    return GetMQTTClient(Context::background(), token, "ws-1", gateway, host, "velto-authorizer", quick());
  }

  static std::string arch() { return std::string(platform::archName()); }

  // The broker keeps every session, so each test (and each repetition) has
  // gateway identifiers of its own.
  static std::string gatewayId(const std::string& name) {
    static int runs = 0;
    return fmt::format("{}-{}-{}", name, ::getpid(), ++runs);
  }

  Broker* broker_ = nullptr;
  EnvGuard env_;
};

TEST_F(MqttClientTest, ConnectsOverWssAndDeliversMessagesWithTheirFlags) {
  const std::string gw = gatewayId("g-flags");
  const std::string topic = "gateways/" + gw + "/jobs";
  publish(topic, "retained job", 1, true);

  // Handlers must outlive the client that calls them.
  Inbox inbox;
  LogCapture logs;
  auto client = connect(gw, host());
  ASSERT_TRUE(client.ok()) << client.error().message();

  const std::string url = fmt::format("wss://{}/mqtt?x-amz-customauthorizer-name=velto-authorizer", host());
  const std::vector<std::string> expected = {
      fmt::format("MQTT Client Architecture: linux/{}", arch()),
      "Using MQTT authorizer: velto-authorizer",
      "Generated MQTT WebSocket URL: " + url,
      "Connecting to MQTT with URL: " + url,
      fmt::format("Attempting MQTT connection (arch: {}, buffers: 0 KB)...", arch()),
  };
  std::vector<std::string> lines = logs.lines();
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(logs.count(fmt::format("MQTT client connected successfully (arch: {})", arch())), 1u);
  EXPECT_TRUE(logs.waitFor(fmt::format("MQTT connected successfully (arch: {})", arch())));

  // Identity and session as the broker saw them: 3.1.1 (p2), no clean
  // session (c0), the keep-alive and the fixed user name.
  EXPECT_THAT(broker_->log(), HasSubstr("as velto-etl-gateway/ws-1-" + gw + " (p2, c0, k5, u'velto')"));

  ASSERT_TRUE((*client)->subscribe(topic, 1, inbox.handler()).ok());
  ASSERT_TRUE(inbox.waitFor(1));
  publish(topic, "live job", 1, false);
  publish(topic, "at most once", 0, false);
  ASSERT_TRUE(inbox.waitFor(3));

  const auto m = inbox.messages();
  EXPECT_EQ(m[0].topic, topic);
  EXPECT_EQ(m[0].payload, "retained job");
  EXPECT_EQ(m[0].qos, 1);
  EXPECT_TRUE(m[0].retained);
  EXPECT_FALSE(m[0].duplicate);
  EXPECT_NE(m[0].id, 0);

  EXPECT_EQ(m[1].payload, "live job");
  EXPECT_EQ(m[1].qos, 1);
  EXPECT_FALSE(m[1].retained);
  EXPECT_NE(m[1].id, 0);
  EXPECT_NE(m[1].id, m[0].id);

  EXPECT_EQ(m[2].payload, "at most once");
  EXPECT_EQ(m[2].qos, 0);
  EXPECT_EQ(m[2].id, 0);
  publish(topic, "", 1, true);  // clear the retained message
}

TEST_F(MqttClientTest, DeliversInOrderOneAtATimeAndDispatchesBySubscribedTopic) {
  Inbox exact, wildcard, rest;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto client = connect(gatewayId("g-order"), host());
  ASSERT_TRUE(client.ok()) << client.error().message();

  MqttHandler slow = [&, h = exact.handler()](const MqttMessage& m) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(20ms);
    h(m);
    inside.fetch_sub(1);
  };
  ASSERT_TRUE((*client)->subscribe("order/+/jobs", 1, wildcard.handler()).ok());
  ASSERT_TRUE((*client)->subscribe("order/a/jobs", 1, std::move(slow)).ok());
  ASSERT_TRUE((*client)->subscribe("order/#", 1, rest.handler()).ok());

  publish("order/a/jobs", {"0", "1", "2", "3", "4"}, 1, false);
  publish("order/b/jobs", "b", 1, false);
  publish("order/c", "c", 1, false);
  ASSERT_TRUE(exact.waitFor(5));
  ASSERT_TRUE(wildcard.waitFor(1));
  ASSERT_TRUE(rest.waitFor(1));

  std::vector<std::string> payloads;
  for (const auto& m : exact.messages()) payloads.push_back(m.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(wildcard.messages().at(0).payload, "b");
  EXPECT_EQ(rest.messages().at(0).payload, "c");
  // One delivery thread for everything, never the test's own.
  std::vector<std::thread::id> threads = exact.threads();
  threads.push_back(wildcard.threads().at(0));
  threads.push_back(rest.threads().at(0));
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads[0]), static_cast<long>(threads.size()));
  EXPECT_NE(threads[0], std::this_thread::get_id());
  // Nothing more arrived than was published.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exact.messages().size(), 5u);
  EXPECT_EQ(wildcard.messages().size(), 1u);
  EXPECT_EQ(rest.messages().size(), 1u);
}

TEST_F(MqttClientTest, RefusedConnectionsFailWithTheWrappedError) {
  struct Case {
    std::string name;
    std::string host;
    std::string token;
    std::string caFile;  // empty: the test CA
    std::string cause;   // Paho's text, wrapped whole
  };
  const int closedPort = freePort();
  const std::vector<Case> cases = {
      {"wrong password", host(), "not-the-token", "", "MQTT error [5]: CONNACK return code"},
      {"broker down", fmt::format("localhost:{}", closedPort), kToken, "", "MQTT error [-1]: TCP/TLS connect failure"},
      {"unknown CA", host(), kToken, (broker_->dir() / "other-ca.crt").string(),
       "MQTT error [-1]: TCP/TLS connect failure"},
      // 127.0.0.2 reaches the same listener; the certificate names only
      // localhost and 127.0.0.1.
      {"host name mismatch", fmt::format("127.0.0.2:{}", broker_->wssPort()), kToken, "",
       "MQTT error [-1]: TCP/TLS connect failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    if (!c.caFile.empty()) env.set("SSL_CERT_FILE", c.caFile);
    LogCapture logs;
    auto r = connect("g-refused", c.host, c.token);
    ASSERT_FALSE(r.ok());
    const Error err = r.error();
    EXPECT_EQ(err.message(), fmt::format("failed to connect to mqtt (arch: {}): {}", arch(), c.cause));
    EXPECT_EQ(err.cause().message(), c.cause);
    EXPECT_EQ(logs.count("Connection error: " + err.message()), 1u);
    EXPECT_EQ(logs.count(fmt::format("MQTT client connected successfully (arch: {})", arch())), 0u);
    // The manager's probe fails with the same error.
    const Error probed = probeMQTTConnection(c.token, "ws-1", "g-refused", c.host, "velto-authorizer", quick());
    EXPECT_EQ(probed.message(), err.message());
    for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr(c.token)));
  }
  // The refused password is answered with CONNACK 5 (not authorized).
  EXPECT_TRUE(std::regex_search(broker_->log(), std::regex(R"(Sending CONNACK to \S+ \(0, 5\))")));
}

TEST_F(MqttClientTest, ReconnectsAfterABrokerRestartWithoutSubscribingAgain) {
  const std::string gw = gatewayId("g-restart");
  const std::string topic = "gateways/" + gw + "/jobs";
  Inbox inbox;
  LogCapture logs;
  auto client = connect(gw, host());
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->subscribe(topic, 1, inbox.handler()).ok());

  const std::string connected = fmt::format("MQTT connected successfully (arch: {})", arch());
  const std::string reconnecting = fmt::format("MQTT reconnecting (arch: {})", arch());
  const std::string lost = fmt::format("MQTT connection lost (arch: {}): ", arch());
  ASSERT_TRUE(logs.waitFor(connected));
  broker_->stop();
  ASSERT_TRUE(logs.waitForPrefix(lost));
  ASSERT_TRUE(logs.waitFor(reconnecting));
  // Subscribing without a connection is an error, not an exception.
  EXPECT_FALSE((*client)->subscribe("gateways/g-restart/other", 1, [](const MqttMessage&) {}).ok());
  broker_->start();

  ASSERT_TRUE(logs.waitFor(connected, 2));
  publish(topic, "after restart", 1, false);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.messages()[0].payload, "after restart");

  const auto lines = logs.lines();
  const auto at = [&](const std::string& line, bool prefix = false) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return prefix ? l.starts_with(line) : l == line; });
  };
  EXPECT_LT(at(lost, true), at(reconnecting));
  EXPECT_EQ(logs.count(fmt::format("MQTT client connected successfully (arch: {})", arch())), 1u);
  // The broker kept the subscription: it was made once.
  const std::string log = broker_->log();
  const std::string subscribe = "Received SUBSCRIBE from velto-etl-gateway/ws-1-" + gw + "\n";
  size_t subscribes = 0;
  for (size_t p = log.find(subscribe); p != std::string::npos; p = log.find(subscribe, p + 1)) ++subscribes;
  EXPECT_EQ(subscribes, 1u);

  // Released while it is trying to reconnect: no hang.
  broker_->stop();
  ASSERT_TRUE(logs.waitFor(reconnecting, 2));
  const auto released = std::chrono::steady_clock::now();
  client->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
  broker_->start();
}

// Paho calls these from its C threads: an exception in one is logged there,
// and the client goes on delivering and reconnecting.
TEST_F(MqttClientTest, AnExceptionInAPahoCallbackIsCaughtAndTheClientGoesOn) {
  const std::string gw = gatewayId("g-fault");
  const std::string topic = "gateways/" + gw + "/jobs";
  const auto caught = [](const std::string& callback) {
    return callback + ": caught an exception: injected fault in " + callback;
  };
  Inbox inbox;
  LogCapture logs;
  std::optional<velto::testing::CallbackFault> fault;
  fault.emplace("MQTT connected callback");
  auto client = connect(gw, host());
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(logs.waitFor(caught("MQTT connected callback")));
  ASSERT_TRUE((*client)->subscribe(topic, 1, inbox.handler()).ok());

  fault.emplace("MQTT message callback");
  publish(topic, "dropped", 1, false);
  ASSERT_TRUE(logs.waitFor(caught("MQTT message callback")));
  publish(topic, "delivered", 1, false);
  ASSERT_TRUE(inbox.waitFor(1));

  fault.emplace("MQTT connection lost callback");
  broker_->stop();
  ASSERT_TRUE(logs.waitFor(caught("MQTT connection lost callback")));
  ASSERT_TRUE(logs.waitFor(fmt::format("MQTT reconnecting (arch: {})", arch())));
  broker_->start();
  ASSERT_TRUE(logs.waitFor(fmt::format("MQTT connected successfully (arch: {})", arch())));
  publish(topic, "after restart", 1, false);
  ASSERT_TRUE(inbox.waitFor(2));
  std::vector<std::string> payloads;
  for (const auto& m : inbox.messages()) payloads.push_back(m.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"delivered", "after restart"}));
  client->reset();

  // Paho's trace callback, switched on by MQTT_DEBUG.
  EnvGuard env;
  env.set("MQTT_DEBUG", "true");
  StreamCapture out(1, broker_->dir() / "stdout.txt");
  fault.emplace("MQTT trace callback");
  {
    auto traced = connect(gatewayId("g-fault-trace"), host());
    ASSERT_TRUE(traced.ok()) << traced.error().message();
  }
  out.finish();
  EXPECT_EQ(logs.count(caught("MQTT trace callback")), 1u);
}

TEST_F(MqttClientTest, ReconnectWithoutASessionCallsTheSessionLostHandler) {
  const std::string gw = gatewayId("g-session");
  const std::string topic = "gateways/" + gw + "/jobs";
  Inbox inbox;
  std::atomic<int> calls{0};
  std::atomic<int> resubscribed{0};
  LogCapture logs;
  auto client = connect(gw, host());
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->subscribe(topic, 1, inbox.handler()).ok());
  // Its first call fails, as a subscription cut short by another loss would.
  (*client)->setSessionLostHandler([&](MqttClient& c) -> Error {
    if (++calls == 1) return Error::make("not this time");
    Error err = c.subscribe(topic, 1, inbox.handler());
    if (!err) ++resubscribed;
    return err;
  });

  const std::string connected = fmt::format("MQTT connected successfully (arch: {})", arch());
  size_t connections = 1;
  const auto restart = [&](bool keepSessions) {
    if (keepSessions) {
      broker_->stop();
    } else {
      broker_->forget();
    }
    broker_->start();
    return logs.waitFor(connected, ++connections);
  };

  // The broker kept the session: nothing to do.
  ASSERT_TRUE(restart(true));
  publish(topic, "kept", 1, false);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(calls, 0);

  // Restarted without it: the handler is called (and fails)...
  ASSERT_TRUE(restart(false));
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  // ...so it is called again after the next reconnect, although the broker
  // now has a session (without subscriptions) to keep.
  ASSERT_TRUE(restart(true));
  ASSERT_TRUE(eventually([&] { return resubscribed == 1; }));
  publish(topic, "after", 1, false);
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(inbox.messages()[1].payload, "after");
  EXPECT_EQ(calls, 2);

  // One SUBSCRIBE at the start and one from the handler's second call.
  const std::string log = broker_->log();
  const std::string subscribe = "Received SUBSCRIBE from velto-etl-gateway/ws-1-" + gw + "\n";
  size_t subscribes = 0;
  for (size_t p = log.find(subscribe); p != std::string::npos; p = log.find(subscribe, p + 1)) ++subscribes;
  EXPECT_EQ(subscribes, 2u);
}

// The broker's CONNACK lines for a client: "(session present, return code)".
std::vector<std::string> connacks(const std::string& log, const std::string& clientId) {
  std::vector<std::string> out;
  const std::regex line("Sending CONNACK to " + clientId + R"( \((\d+, \d+)\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(MqttClientTest, ProbeConnectsCleanlyAndLeavesNoSession) {
  const std::string gw = gatewayId("g-probe");
  const std::string clientId = "velto-etl-gateway/ws-1-" + gw;
  const std::string topic = "gateways/" + gw + "/jobs";
  Inbox inbox;
  std::atomic<int> resubscribed{0};
  LogCapture logs;
  auto agent = connect(gw, host());
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE((*agent)->subscribe(topic, 1, inbox.handler()).ok());
  (*agent)->setSessionLostHandler([&](MqttClient& c) -> Error {
    Error err = c.subscribe(topic, 1, inbox.handler());
    if (!err) ++resubscribed;
    return err;
  });

  // The broker hands the identity to the probe and drops the agent's
  // connection; the agent comes back without a session and subscribes again.
  ASSERT_FALSE(probeMQTTConnection(kToken, "ws-1", gw, host(), "velto-authorizer", quick()));
  EXPECT_EQ(logs.count(fmt::format("MQTT client connected successfully (arch: {})", arch())), 2u);
  ASSERT_TRUE(eventually([&] { return resubscribed == 1; }));
  publish(topic, "after the probe", 1, false);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_NE(broker_->log().find(clientId + " (p2, c1,"), std::string::npos) << "no clean-session connect";

  // An agent gone without disconnecting leaves its session; a probe then
  // leaves none: the next agent connection finds no session.
  agent->reset();
  ASSERT_FALSE(probeMQTTConnection(kToken, "ws-1", gw, host(), "velto-authorizer", quick()));
  auto next = connect(gw, host());
  ASSERT_TRUE(next.ok()) << next.error().message();
  ASSERT_TRUE(eventually([&] { return connacks(broker_->log(), clientId).size() >= 5; }));
  const auto acks = connacks(broker_->log(), clientId);
  // agent, probe, agent's reconnect, probe, next agent
  EXPECT_EQ(acks, (std::vector<std::string>{"0, 0", "0, 0", "0, 0", "0, 0", "0, 0"}));
  for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr(kToken)));
}

TEST_F(MqttClientTest, DebugSwitchSendsPahoTraceToStandardOutputOnly) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {{"true", true}, {"TRUE", false}, {"1", false}, {"yes", false}, {{}, false}};
  const fs::path dir = broker_->dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard env;
    if (c.value) {
      env.set("MQTT_DEBUG", *c.value);
    } else {
      env.unset("MQTT_DEBUG");
    }
    LogCapture logs;
    StreamCapture out(1, dir / "stdout.txt");
    StreamCapture err(2, dir / "stderr.txt");
    {
      Inbox inbox;
      auto client = connect(gatewayId("g-debug"), host());
      ASSERT_TRUE(client.ok()) << client.error().message();
      ASSERT_TRUE((*client)->subscribe("debug/jobs", 1, inbox.handler()).ok());
    }
    // A refused password goes through the trace as well.
    if (c.on) {
      EXPECT_FALSE(connect("g-debug", host(), "wrong-token-7d2a").ok());
    }
    const std::string stdoutText = out.finish();
    const std::string stderrText = err.finish();

    for (const auto* text : {&stdoutText, &stderrText}) {
      EXPECT_THAT(*text, Not(HasSubstr(kToken)));
      EXPECT_THAT(*text, Not(HasSubstr("wrong-token-7d2a")));
    }
    for (const auto& l : logs.lines()) EXPECT_THAT(l, Not(HasSubstr("[MQTT")));
    EXPECT_THAT(stderrText, Not(HasSubstr("[MQTT DEBUG]")));
    if (!c.on) {
      EXPECT_THAT(stdoutText, Not(HasSubstr("[MQTT")));
      EXPECT_THAT(stderrText, Not(HasSubstr("[MQTT")));
      continue;
    }
    // Every line of the trace carries the prefix and the logger's stamp
    // (in place of Paho's own).
    const std::regex debugLine(R"(^\[MQTT DEBUG\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    const std::regex pahoStamp(R"(\d{8} \d{6}\.\d{3})");
    std::istringstream lines(stdoutText);
    size_t debugLines = 0;
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("[MQTT DEBUG]")) {
        ++debugLines;
        EXPECT_TRUE(std::regex_search(l, debugLine)) << l;
        EXPECT_FALSE(std::regex_search(l, pahoStamp)) << l;
      }
    }
    EXPECT_GT(debugLines, 0u);
    // Paho prints the whole broker URL, which holds no secret.
    EXPECT_THAT(stdoutText, HasSubstr(fmt::format(
                                "Connecting to serverURI {}/mqtt?x-amz-customauthorizer-name=velto-authorizer with MQTT "
                                "version 4",
                                host())));
    EXPECT_THAT(stdoutText, HasSubstr("CONNACK rc: 5"));
  }
}

TEST_F(MqttClientTest, GoesThroughTheProxyFromTheEnvironmentWithoutPrintingItsPassword) {
  LoopbackServer proxy(LoopbackServer::forbidden);
  env_.set("HTTPS_PROXY", fmt::format("http://puser:ppass-secret@127.0.0.1:{}/", proxy.port()));
  env_.set("MQTT_DEBUG", "true");
  LogCapture logs;
  StreamCapture out(1, broker_->dir() / "proxy-stdout.txt");
  StreamCapture err(2, broker_->dir() / "proxy-stderr.txt");
  auto r = connect("g-proxy", host());
  const std::string stdoutText = out.finish();
  const std::string stderrText = err.finish();

  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to connect to mqtt"));
  // Paho sometimes gives up on its second attempt (MQTT 3.1) before it has
  // written the request; every request written is a tunnel to the broker
  // with the proxy's credentials.
  std::vector<std::string> requests = proxy.requests();
  std::erase(requests, std::string());
  ASSERT_FALSE(requests.empty());
  const std::string basic = "cHVzZXI6cHBhc3Mtc2VjcmV0";  // base64 of puser:ppass-secret
  for (const auto& request : requests) {
    EXPECT_THAT(request, ::testing::StartsWith(fmt::format("CONNECT {} HTTP/1.1\r\n", host())));
    EXPECT_THAT(request, HasSubstr("Proxy-authorization: Basic " + basic + "\r\n"));
  }
  EXPECT_THAT(stdoutText, HasSubstr("Proxy_connect"));
  for (const auto* text : {&stdoutText, &stderrText}) {
    EXPECT_THAT(*text, Not(HasSubstr("ppass-secret")));
    EXPECT_THAT(*text, Not(HasSubstr(basic)));
    EXPECT_THAT(*text, Not(HasSubstr(kToken)));
  }
}

TEST_F(MqttClientTest, GoesDirectToABrokerThatNoProxyExempts) {
  LoopbackServer proxy(LoopbackServer::forbidden);
  const std::string url = fmt::format("http://127.0.0.1:{}", proxy.port());
  // Both spellings, as on a machine behind a proxy; Paho would read the
  // lower-case one by itself.
  env_.set("https_proxy", url);
  env_.set("HTTPS_PROXY", url);
  env_.set("no_proxy", "example.com,localhost");
  platform::hideHttpsProxyFromPaho();  // as the agent's start does

  auto client = connect(gatewayId("g-noproxy"), host());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(proxy.requests().empty());

  // A host that the list does not exempt still goes through the proxy.
  env_.set("no_proxy", "example.com");
  EXPECT_FALSE(connect(gatewayId("g-noproxy"), host()).ok());
  EXPECT_FALSE(proxy.requests().empty());
}

TEST(MqttEndpoint, AuthorizerNameIsPlacedAsItIs) {
  struct Case {
    std::string host, authorizer, url;
  };
  const std::vector<Case> cases = {
      {"abc-ats.iot.eu-central-1.amazonaws.com", "velto-authorizer",
       "wss://abc-ats.iot.eu-central-1.amazonaws.com/mqtt?x-amz-customauthorizer-name=velto-authorizer"},
      {"broker:8443", "my auth&x=1/%20ü", "wss://broker:8443/mqtt?x-amz-customauthorizer-name=my auth&x=1/%20ü"},
      {"broker", "", "wss://broker/mqtt?x-amz-customauthorizer-name="},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(getIotEndpoint(c.host, c.authorizer), c.url);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Using MQTT authorizer: " + c.authorizer,
                                                      "Generated MQTT WebSocket URL: " + c.url}));
  }
}

TEST(MqttTrace, LinesCarryPrefixAndTimeAndHideCredentials) {
  using mqtt_detail::TraceKind;
  struct Case {
    TraceKind kind;
    std::string message, expected;
  };
  const std::vector<Case> cases = {
      {TraceKind::Debug, "Connecting to serverURI localhost:1", "[MQTT DEBUG] T Connecting to serverURI localhost:1\n"},
      {TraceKind::Error, "Socket error 111", "[MQTT ERROR] T Socket error 111\n"},
      {TraceKind::Debug, "20240131 235959.123 3 gw -> CONNECT version 4", "[MQTT DEBUG] T 3 gw -> CONNECT version 4\n"},
      {TraceKind::Debug, "password sekret in sekret", "[MQTT DEBUG] T password *** in ***\n"},
      {TraceKind::Debug, "Setting https proxy auth to dXNlcjpwYXNz", "[MQTT DEBUG] T Setting https proxy auth to ***\n"},
      {TraceKind::Debug, "Proxy_connect: \"CONNECT h:1 HTTP/1.1\r\nProxy-authorization: Basic dXNlcjpwYXNz\r\n\r\n\"",
       "[MQTT DEBUG] T Proxy_connect: \"CONNECT h:1 HTTP/1.1\r\nProxy-authorization: Basic ***\r\n\r\n\"\n"},
  };
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    const std::string line = mqtt_detail::traceLine(c.kind, c.message, "sekret");
    EXPECT_EQ(std::regex_replace(line, stamp, "T ", std::regex_constants::format_first_only), c.expected);
  }
  EXPECT_EQ(mqtt_detail::traceKind(MQTTASYNC_TRACE_MINIMUM), TraceKind::Debug);
  EXPECT_EQ(mqtt_detail::traceKind(MQTTASYNC_TRACE_PROTOCOL), TraceKind::Debug);
  EXPECT_EQ(mqtt_detail::traceKind(MQTTASYNC_TRACE_ERROR), TraceKind::Error);
  EXPECT_EQ(mqtt_detail::traceKind(MQTTASYNC_TRACE_SEVERE), TraceKind::Hidden);
  EXPECT_EQ(mqtt_detail::traceKind(MQTTASYNC_TRACE_FATAL), TraceKind::Hidden);
}

TEST(MqttProxy, EnvironmentValueInPahoForm) {
  struct Case {
    std::string url;
    std::optional<std::string> paho;
  };
  const std::vector<Case> cases = {
      {"http://proxy.local:3128", "proxy.local:3128"},
      {"http://u:p%40ss@proxy.local:3128/", "u:p%40ss@proxy.local:3128"},
      {"proxy.local:8080", "proxy.local:8080"},
      {"http://proxy.local", "proxy.local:80"},
      {"https://proxy.local", "proxy.local:443"},
      {"http://[::1]", "[::1]:80"},
      {"http://[::1]:3128", "[::1]:3128"},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mqtt_detail::pahoProxy(c.url), c.paho) << c.url;
}

}  // namespace
}  // namespace velto
