// A private MariaDB server for the tests of one binary, started by
// tests/support/mariadb.sh on first use and stopped when the binary's tests
// end. Header-only so that several test binaries can share it.
#pragma once

#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto::testing {

class MariaDbServer {
 public:
  static constexpr const char* user = "velto";
  static constexpr const char* password = "velto-test-pw";
  static constexpr const char* database = "velto";

  // The running server; starts it the first time. When it cannot be
  // started the calling test fails with the script's output (and every later
  // connection attempt fails too).
  static MariaDbServer& get() {
    static MariaDbServer server;
    instance() = &server;
    return server;
  }

  static void stopIfStarted() {
    if (instance()) instance()->stop();
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // A Go-form connection string for the test user, with optional parameters.
  std::string dsn(std::string_view params = "") const {
    std::string s = fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", user, password, port_, database);
    if (!params.empty()) s.append("?").append(params);
    return s;
  }

  // Runs statements (several separated by ";") as the test user. A failure
  // fails the current test (or, in SetUpTestSuite, the whole suite).
  bool exec(std::string_view sql) const {
    MYSQL* m = mysql_init(nullptr);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, "127.0.0.1", user, password, database, static_cast<unsigned>(port_), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
      ADD_FAILURE() << "connect to the test server: " << mysql_error(m);
      mysql_close(m);
      return false;
    }
    std::string err;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) err = mysql_error(m);
    while (err.empty()) {
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
      const int more = mysql_next_result(m);
      if (more > 0) err = mysql_error(m);
      if (more != 0) break;
    }
    mysql_close(m);
    if (!err.empty()) {
      ADD_FAILURE() << sql.substr(0, 200) << ": " << err;
      return false;
    }
    return true;
  }

 private:
  MariaDbServer() {
    char tmpl[] = "/tmp/velto-mariadb-XXXXXX";
    if (!mkdtemp(tmpl)) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    port_ = freePort();
    const std::string cmd = fmt::format("bash '{}' start '{}' {} >'{}/start.log' 2>&1", script(), dir_, port_, dir_);
    if (std::system(cmd.c_str()) != 0) {
      std::string log;
      if (FILE* f = std::fopen((dir_ + "/start.log").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        std::fclose(f);
      }
      ADD_FAILURE() << "could not start MariaDB: " << log;
      return;
    }
    started_ = true;
  }

  void stop() {
    if (!started_) return;
    started_ = false;
    const std::string cmd = fmt::format("bash '{}' stop '{}' >/dev/null 2>&1", script(), dir_);
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static MariaDbServer*& instance() {
    static MariaDbServer* p = nullptr;
    return p;
  }

  static std::string script() {
    if (const char* src = std::getenv("VELTO_SOURCE_DIR"); src && *src) {
      return std::string(src) + "/tests/support/mariadb.sh";
    }
    return (std::filesystem::path(__FILE__).parent_path() / "../../support/mariadb.sh").lexically_normal().string();
  }

  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no free port";
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::string dir_;
  int port_ = 0;
  bool started_ = false;
};

// Stops the server (if a test started it) when the binary's tests end.
class MariaDbEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { MariaDbServer::stopIfStarted(); }
};

inline ::testing::Environment* const mariaDbEnvironment =
    ::testing::AddGlobalTestEnvironment(new MariaDbEnvironment);

}  // namespace velto::testing
