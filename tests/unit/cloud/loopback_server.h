// A one-answer HTTP server on loopback that keeps the request heads it got:
// a refusing proxy, or a plain target to tell direct connections from
// proxied ones. Header-only so other modules' tests can use it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::testing {

class LoopbackServer {
 public:
  static constexpr std::string_view forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

  explicit LoopbackServer(std::string_view answer) : answer_(answer) {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      closeSocket(fd_);
      throw std::runtime_error("loopback server socket");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const Socket c = ::accept(fd_, nullptr, nullptr);
        if (c == noSocket) return;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          // Kept before the answer, so that a caller that has its answer
          // finds its request here.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        (void)::send(c, answer_.data(), static_cast<int>(answer_.size()), noSignal);
        closeSocket(c);
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, shutBoth);
    closeSocket(fd_);
    thread_.join();
#ifdef _WIN32
    WSACleanup();
#endif
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Every connection's bytes up to the end of the head (or what came before
  // it closed).
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket noSocket = INVALID_SOCKET;
  static constexpr int shutBoth = SD_BOTH;
  static constexpr int noSignal = 0;
  static void closeSocket(Socket s) { ::closesocket(s); }
#else
  using Socket = int;
  static constexpr Socket noSocket = -1;
  static constexpr int shutBoth = SHUT_RDWR;
  static constexpr int noSignal = MSG_NOSIGNAL;
  static void closeSocket(Socket s) { ::close(s); }
#endif

  std::string answer_;
  Socket fd_ = noSocket;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace velto::testing
