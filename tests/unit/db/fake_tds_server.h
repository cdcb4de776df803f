// A stand-in for SQL Server on loopback, enough for FreeTDS to log in and read
// fixed answers: SQL Server cannot run here. It speaks TDS 7.4 without
// encryption, accepts any login, answers a batch that names one of the
// streams below (`velto_values`, `velto_variants`, ...) with that stream and
// every other batch with DONE.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::db::testing {

class FakeTdsServer {
 public:
  FakeTdsServer() {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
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
    shutdown(listener_, shutBoth);
    closeSocket(listener_);
    thread_.join();
#ifdef _WIN32
    WSACleanup();
#endif
  }
  FakeTdsServer(const FakeTdsServer&) = delete;
  FakeTdsServer& operator=(const FakeTdsServer&) = delete;

  unsigned port() const { return port_; }
  // Whether an endless stream was stopped by the client's attention.
  bool attended() const { return attended_; }

 private:
  using Bytes = std::vector<unsigned char>;
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket noSocket = INVALID_SOCKET;
  static constexpr int shutBoth = SD_BOTH;
  static void closeSocket(Socket s) { closesocket(s); }
  static constexpr int noSignal = 0;
  static int pollIn(Socket s) {
    fd_set in;
    FD_ZERO(&in);
    FD_SET(s, &in);
    timeval now{0, 0};
    return select(0, &in, nullptr, nullptr, &now);
  }
#else
  using Socket = int;
  static constexpr Socket noSocket = -1;
  static constexpr int shutBoth = SHUT_RDWR;
  static void closeSocket(Socket s) { close(s); }
  static constexpr int noSignal = MSG_NOSIGNAL;
  static int pollIn(Socket s) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0);
  }
#endif

  void serve() {
    while (!stopping_) {
      const Socket c = accept(listener_, nullptr, nullptr);
      if (c == noSocket) return;
      session(c);
      closeSocket(c);
    }
  }

  static bool readFull(Socket fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      const auto got = recv(fd, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // One message: the packets up to the one marked end of message.
  static bool readMessage(Socket fd, unsigned char& type, Bytes& body) {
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

  // The packet size FreeTDS asks for by default.
  static constexpr std::size_t packetBody = 4096 - 8;

  static bool sendPacket(Socket fd, unsigned char type, const unsigned char* body, std::size_t n, bool last) {
    Bytes p{type, static_cast<unsigned char>(last ? 0x01 : 0x00), 0, 0, 0, 0, 1, 0};
    const std::size_t len = n + 8;
    p[2] = static_cast<unsigned char>(len >> 8);
    p[3] = static_cast<unsigned char>(len);
    p.insert(p.end(), body, body + n);
    return ::send(fd, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), noSignal) ==
           static_cast<int>(p.size());
  }

  static void send(Socket fd, unsigned char type, const Bytes& body) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(packetBody, body.size() - at);
      if (!sendPacket(fd, type, body.data() + at, n, at + n == body.size())) return;
      at += n;
    } while (at < body.size());
  }

  static void le(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  static void ucs2(Bytes& b, std::u16string_view text) {
    for (const char16_t c : text) le(b, c, 2);
  }
  static void ucs2(Bytes& b, const std::string& ascii) {
    for (const char c : ascii) le(b, static_cast<unsigned char>(c), 2);
  }
  // DONE: more results follow, the row count is valid, an error ended the
  // statement, the attention is acknowledged.
  enum : std::uint16_t { doneMore = 0x01, doneError = 0x02, doneCount = 0x10, doneAttention = 0x20 };
  static void done(Bytes& b, std::uint16_t status, std::uint64_t rows, std::uint16_t command = 0xC1) {
    b.push_back(0xFD);
    le(b, status, 2);
    le(b, command, 2);  // 0xC1 SELECT, 0xC3 INSERT
    le(b, rows, 8);
  }
  // An ERROR token as the server sends it for a failed statement.
  static void error(Bytes& b, std::uint32_t number, const std::string& text) {
    Bytes e;
    le(e, number, 4);
    e.push_back(1);   // state
    e.push_back(16);  // severity
    le(e, text.size(), 2);
    ucs2(e, text);
    e.push_back(4);
    ucs2(e, "fake");
    e.push_back(0);  // no procedure
    le(e, 1, 4);     // line
    b.push_back(0xAA);
    le(b, e.size(), 2);
    b.insert(b.end(), e.begin(), e.end());
  }
  // COLMETADATA of nullable columns, each given by its type bytes.
  static void columns(Bytes& b, const std::vector<std::pair<Bytes, const char*>>& cols) {
    b.push_back(0x81);
    le(b, cols.size(), 2);
    for (const auto& [type, name] : cols) {
      le(b, 0, 4);       // user type
      le(b, 0x0001, 2);  // nullable
      b.insert(b.end(), type.begin(), type.end());
      b.push_back(static_cast<unsigned char>(std::string_view(name).size()));
      ucs2(b, name);
    }
  }
  static Bytes intType() { return {0x26, 4}; }
  // NVARCHAR(MAX), Latin1_General_CI_AS: values are sent in chunks (PLP).
  static Bytes nvarcharMaxType() { return {0xE7, 0xFF, 0xFF, 0x09, 0x04, 0xD0, 0x00, 0x34}; }
  static void intRow(Bytes& b, std::uint32_t v) {
    b.push_back(0xD1);
    b.push_back(4);
    le(b, v, 4);
  }
  // One PLP value in chunks of at most 8000 bytes.
  static void plp(Bytes& b, std::u16string_view text) {
    le(b, text.size() * 2, 8);
    for (std::size_t at = 0; at < text.size(); at += 4000) {
      const std::u16string_view part = text.substr(at, 4000);
      le(b, part.size() * 2, 4);
      ucs2(b, part);
    }
    le(b, 0, 4);
  }

  void session(Socket fd) {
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
        const std::string text = batchText(in);
        Bytes b;
        if (text.find("velto_endless") != std::string::npos) {
          endless(fd);
          continue;
        }
        bool known = false;
        for (const Stream& s : streams()) {
          if (text.find(s.name) == std::string::npos) continue;
          s.write(b);
          known = true;
          break;
        }
        if (!known) done(b, 0, 0);
        send(fd, 0x04, b);
      } else if (type == 0x06) {  // attention
        Bytes b;
        done(b, doneAttention, 0);
        send(fd, 0x04, b);
      }
    }
  }

  // The batch's text, its UTF-16 units cut to bytes, after the headers.
  static std::string batchText(const Bytes& batch) {
    std::string text;
    for (std::size_t i = 0; i + 1 < batch.size(); i += 2) text.push_back(static_cast<char>(batch[i]));
    return text;
  }

  // Rows of one long NVARCHAR(MAX) value each, without end, until the client
  // sends an attention: then the row being sent is finished and the
  // attention acknowledged (FreeTDS reads the tokens up to the
  // acknowledgement).
  void endless(Socket fd) {
    std::u16string value(60000, u'\u017e');
    Bytes b;
    columns(b, {{nvarcharMaxType(), "v"}});
    std::size_t sent = 0;
    for (;;) {
      b.push_back(0xD1);
      plp(b, value);
      while (b.size() - sent >= packetBody) {
        if (!sendPacket(fd, 0x04, b.data() + sent, packetBody, false)) return;
        sent += packetBody;
        if (pollIn(fd) > 0) {
          unsigned char type = 0;
          Bytes in;
          if (!readMessage(fd, type, in) || type != 0x06) return;
          attended_ = true;
          Bytes rest(b.begin() + static_cast<std::ptrdiff_t>(sent), b.end());
          done(rest, doneAttention, 0);
          send(fd, 0x04, rest);
          return;
        }
      }
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(sent));
      sent = 0;
    }
  }

  struct Stream {
    const char* name;
    void (*write)(Bytes&);
  };
  static const std::vector<Stream>& streams() {
    static const std::vector<Stream> all{
        {"velto_values", values},
        {"velto_variants", variants},
        {"velto_count_then_rows", countThenRows},
        {"velto_counts_only", countsOnly},
        {"velto_error_in_rows", errorInRows},
        {"velto_error_after_rows", errorAfterRows},
        {"velto_error_in_later_rows", errorInLaterRows},
        {"velto_split_pair", splitPair},
    };
    return all;
  }

  // time(7) t, datetimeoffset(7) o, uniqueidentifier g and money m:
  // 12:34:56.1234567, 2024-02-29 23:59:59.9999999 -05:30 (sent as its UTC
  // time and the offset), the GUID stored as the bytes 00 11 .. ff, and
  // -1234.5; then NULLs.
  static void values(Bytes& b) {
    columns(b, {{{0x29, 7}, "t"}, {{0x2B, 7}, "o"}, {{0x24, 16}, "g"}, {{0x6E, 8}, "m"}});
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
    done(b, doneCount, 2);
  }

  // sql_variant v: INT 42, DECIMAL(4,2) 12.50, DATETIME 2024-02-29
  // 12:34:56, NVARCHAR 'abc' and NULL, one a row.
  static void variants(Bytes& b) {
    Bytes type{0x62};
    le(type, 8016, 4);
    columns(b, {{type, "v"}});
    auto row = [&](const Bytes& value) {
      b.push_back(0xD1);
      le(b, value.size(), 4);
      b.insert(b.end(), value.begin(), value.end());
    };
    Bytes v{0x38, 0};  // INT
    le(v, 42, 4);
    row(v);
    v = {0x6A, 2, 4, 2, 1};  // DECIMAL(4,2), positive
    le(v, 1250, 4);
    row(v);
    v = {0x3D, 0};  // DATETIME: days since 1900-01-01, 1/300 s since midnight
    le(v, 45349, 4);
    le(v, 45296 * 300, 4);
    row(v);
    v = {0xE7, 7, 0x09, 0x04, 0xD0, 0x00, 0x34, 0x40, 0x1F};  // NVARCHAR(8000)
    ucs2(v, "abc");
    row(v);
    row({});
    done(b, doneCount, 5);
  }

  // INSERT #t ...; SELECT n FROM #t: a row count, then the rows.
  static void countThenRows(Bytes& b) {
    done(b, doneMore | doneCount, 2, 0xC3);
    columns(b, {{intType(), "n"}});
    intRow(b, 1);
    intRow(b, 2);
    done(b, doneCount, 2);
  }

  // Two inserts and no result set.
  static void countsOnly(Bytes& b) {
    done(b, doneMore | doneCount, 1, 0xC3);
    done(b, doneCount, 1, 0xC3);
  }

  // A statement that fails after its first rows (a division by zero).
  static void errorInRows(Bytes& b) {
    columns(b, {{intType(), "n"}});
    intRow(b, 1);
    intRow(b, 2);
    error(b, 8134, "Divide by zero error encountered.");
    done(b, doneError | doneCount, 2);
  }

  // SELECT ...; a statement that fails.
  static void errorAfterRows(Bytes& b) {
    columns(b, {{intType(), "n"}});
    intRow(b, 1);
    done(b, doneMore | doneCount, 1);
    error(b, 208, "Invalid object name 'nope'.");
    done(b, doneError, 0);
  }

  // SELECT ...; a second result set that fails after its first row.
  static void errorInLaterRows(Bytes& b) {
    columns(b, {{intType(), "n"}});
    intRow(b, 1);
    done(b, doneMore | doneCount, 1);
    columns(b, {{intType(), "m"}});
    intRow(b, 7);
    error(b, 8134, "Divide by zero error encountered.");
    done(b, doneError | doneCount, 1);
  }

  // NVARCHAR(MAX) v: 2046 'a', U+1F600 (its surrogate pair on units 2047
  // and 2048, across the end of a 2047-unit piece) and 'b'.
  static void splitPair(Bytes& b) {
    columns(b, {{nvarcharMaxType(), "v"}});
    b.push_back(0xD1);
    plp(b, std::u16string(2046, u'a') + u"\U0001F600b");
    done(b, doneCount, 1);
  }

  Socket listener_ = noSocket;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> attended_{false};
  std::thread thread_;
};

}  // namespace velto::db::testing
