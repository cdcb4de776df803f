// A stand-in for SQL Server on loopback, enough for FreeTDS to log in and read
// one fixed result: SQL Server cannot run here. It speaks TDS 7.4 without
// encryption, accepts any login, answers every batch with DONE, and a batch
// naming `velto_values` with a TIME(7), a DATETIMEOFFSET(7), a
// UNIQUEIDENTIFIER and a MONEY column: one row of values and one of NULLs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velto::db::testing {

class FakeTdsServer {
 public:
  FakeTdsServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeTdsServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  FakeTdsServer(const FakeTdsServer&) = delete;
  FakeTdsServer& operator=(const FakeTdsServer&) = delete;

  unsigned port() const { return port_; }

 private:
  using Bytes = std::vector<unsigned char>;

  void serve() {
    while (!stopping_) {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      session(c);
      close(c);
    }
  }

  static bool readFull(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // One message: the packets up to the one marked end of message.
  static bool readMessage(int fd, unsigned char& type, Bytes& body) {
    body.clear();
    for (;;) {
      unsigned char h[8];
      if (!readFull(fd, h, 8)) return false;
      type = h[0];
      const std::size_t len = (std::size_t{h[2]} << 8) | h[3];
      if (len < 8) return false;
      const std::size_t at = body.size();
      body.resize(at + len - 8);
      if (!readFull(fd, body.data() + at, len - 8)) return false;
      if (h[1] & 0x01) return true;
    }
  }

  static void send(int fd, unsigned char type, const Bytes& body) {
    Bytes p{type, 0x01, 0, 0, 0, 0, 1, 0};
    const std::size_t len = body.size() + 8;
    p[2] = static_cast<unsigned char>(len >> 8);
    p[3] = static_cast<unsigned char>(len);
    p.insert(p.end(), body.begin(), body.end());
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
  }

  static void le(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  static void ucs2(Bytes& b, const std::string& ascii) {
    for (const char c : ascii) le(b, static_cast<unsigned char>(c), 2);
  }
  static void done(Bytes& b, std::uint16_t status, std::uint64_t rows) {
    b.push_back(0xFD);
    le(b, status, 2);
    le(b, 0xC1, 2);  // SELECT
    le(b, rows, 8);
  }

  void session(int fd) {
    unsigned char type = 0;
    Bytes in;
    while (readMessage(fd, type, in)) {
      if (type == 0x12) {  // PRELOGIN: version, encryption not supported, no instance, no MARS
        send(fd, 0x04, Bytes{0x00, 0, 21, 0, 6, 0x01, 0, 27, 0, 1, 0x02, 0, 28, 0, 1, 0x04, 0, 29, 0, 1, 0xFF,
                             16,   0, 0,  0, 0, 0, 0x02, 0x00, 0x00});
      } else if (type == 0x10) {  // LOGIN7: any login is accepted
        Bytes b;
        Bytes ack{0x01, 0x74, 0x00, 0x00, 0x04};  // SQL, TDS 7.4
        ack.push_back(4);
        ucs2(ack, "fake");
        ack.insert(ack.end(), {16, 0, 0, 0});
        b.push_back(0xAD);
        le(b, ack.size(), 2);
        b.insert(b.end(), ack.begin(), ack.end());
        done(b, 0, 0);
        send(fd, 0x04, b);
      } else if (type == 0x01) {  // SQL batch
        Bytes b;
        if (mentionsValues(in)) {
          results(b);
        } else {
          done(b, 0, 0);
        }
        send(fd, 0x04, b);
      } else if (type == 0x06) {  // attention
        Bytes b;
        done(b, 0x0020, 0);
        send(fd, 0x04, b);
      }
    }
  }

  static bool mentionsValues(const Bytes& batch) {
    std::string text;
    for (std::size_t i = 0; i + 1 < batch.size(); i += 2) text.push_back(static_cast<char>(batch[i]));
    return text.find("velto_values") != std::string::npos;
  }

  // time(7) t, datetimeoffset(7) o, uniqueidentifier g and money m:
  // 12:34:56.1234567, 2024-02-29 23:59:59.9999999 -05:30 (sent as its UTC
  // time and the offset), the GUID stored as the bytes 00 11 .. ff, and
  // -1234.5; then NULLs.
  static void results(Bytes& b) {
    b.push_back(0x81);  // COLMETADATA
    le(b, 4, 2);
    const std::pair<std::pair<unsigned char, unsigned char>, const char*> columns[] = {
        {{0x29, 7}, "t"}, {{0x2B, 7}, "o"}, {{0x24, 16}, "g"}, {{0x6E, 8}, "m"}};
    for (const auto& [type, name] : columns) {
      le(b, 0, 4);       // user type
      le(b, 0x0001, 2);  // nullable
      b.push_back(type.first);
      b.push_back(type.second);  // scale, or length
      b.push_back(1);
      ucs2(b, name);
    }
    b.push_back(0xD1);  // ROW
    b.push_back(5);
    le(b, 45296ULL * 10000000 + 1234567, 5);
    b.push_back(10);
    le(b, 19799ULL * 10000000 + 9999999, 5);  // 05:29:59.9999999 UTC
    le(b, 738945, 3);                          // 2024-03-01
    le(b, static_cast<std::uint16_t>(-330), 2);
    b.push_back(16);
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<unsigned char>(i * 0x11));
    b.push_back(8);
    const auto money = static_cast<std::uint64_t>(-12345000LL);  // in ten-thousandths
    le(b, money >> 32, 4);
    le(b, money & 0xFFFFFFFFu, 4);
    b.push_back(0xD1);
    for (int i = 0; i < 4; ++i) b.push_back(0);
    done(b, 0x0010, 2);
  }

  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velto::db::testing
