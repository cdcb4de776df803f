/*
 * Checks a bounded byte pipe between a writer and a reader. Bytes go in through write, wait in a
 * buffer of the size given to the constructor, and come out through read or readFull. closeWrite
 * lets the reader drain what is buffered before it sees the end, while closeRead fails a writer
 * even in the middle of a write. Where a test moves more than the buffer holds, the writer has its
 * own thread, because write blocks on a full buffer.
 */
#include "core/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

// The view points into the string's own storage, so the string must outlive it and keep its size
// while a read fills it.
std::span<std::byte> bytes(std::string& s) { return std::as_writable_bytes(std::span<char>(s.data(), s.size())); }

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(42);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Pipe, ErrorTexts) {
  EXPECT_EQ(eofError().message(), "EOF");
  EXPECT_EQ(eofError().kind(), ErrorKind::EndOfStream);
  EXPECT_EQ(unexpectedEofError().message(), "unexpected EOF");
  EXPECT_EQ(unexpectedEofError().kind(), ErrorKind::UnexpectedEndOfStream);
  EXPECT_EQ(closedPipeError().message(), "io: read/write on closed pipe");
  EXPECT_EQ(closedPipeError().kind(), ErrorKind::ClosedPipe);
}

// Writes of varied sizes through buffers smaller and larger than the
// writes arrive intact and in order, then the end of the stream.
TEST(Pipe, StreamArrivesIntact) {
  for (std::size_t bufSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, PipeBufferSize}) {
    SCOPED_TRACE(bufSize);
    // Tiny buffers hand over a few bytes at a time: a shorter stream will do.
    const std::string data = pattern(bufSize < 4096 ? 20000 : 3 * 1024 * 1024 + 17);
    Pipe p(bufSize);
    std::thread writer([&] {
      std::mt19937 rng(static_cast<unsigned>(bufSize));
      std::size_t off = 0;
      while (off < data.size()) {
        // The random size may be 0, so an empty write has to succeed as well. The second bound
        // keeps the last write inside the data.
        std::size_t n = std::min<std::size_t>(rng() % 100000, data.size() - off);
        if (bufSize == 1) n = std::min<std::size_t>(n, 97);
        ASSERT_TRUE(p.write(std::string_view(data).substr(off, n)).ok());
        off += n;
      }
      // Without this the reader would wait forever after the last byte.
      p.closeWrite();
    });
    std::string got;
    std::string chunk(65536, '\0');
    for (;;) {
      ReadResult r = p.read(bytes(chunk));
      if (r.err) {
        // The end is reported alone, not together with the last bytes.
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.message(), "EOF");
        break;
      }
      ASSERT_GT(r.n, 0u);
      got.append(chunk.data(), r.n);
    }
    writer.join();
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    // The end stays the end.
    EXPECT_EQ(p.read(bytes(chunk)).err.kind(), ErrorKind::EndOfStream);
  }
}

TEST(Pipe, ReaderDrainsBufferedBytesBeforeTheWritersError) {
  for (bool withError : {false, true}) {
    Pipe p(64);
    ASSERT_TRUE(p.write("abc").ok());
    p.closeWrite(withError ? Error::make("query broke") : Error());
    // The writer's own later writes get the closed pipe text, not the error it passed to
    // closeWrite; that one is for the reader.
    EXPECT_EQ(p.write("x").message(), "io: read/write on closed pipe");
    std::string buf(10, '\0');
    ReadResult r = p.read(bytes(buf));
    EXPECT_EQ(r.n, 3u);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(buf.substr(0, 3), "abc");
    r = p.read(bytes(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.message(), withError ? "query broke" : "EOF");
  }
}

// The error given to closeRead goes to the writer, and an empty one turns into the closed pipe
// text. The closing side's own reads get the closed pipe text in both cases.
TEST(Pipe, CloseReadFailsABlockedWriterAndLaterWrites) {
  struct Case {
    const char* name;
    Error given;
    const char* expected;
  };
  for (const Case& c : {Case{"plain", Error(), "io: read/write on closed pipe"},
                        Case{"with error", Error::make("upload failed"), "upload failed"}}) {
    SCOPED_TRACE(c.name);
    Pipe p(16);
    std::atomic<bool> returned{false};
    Error writeErr;
    std::thread writer([&] {
      writeErr = p.write(std::string(100, 'x'));  // fills the buffer and waits
      returned = true;
    });
    // However slow the machine is, the check below holds: 100 bytes do not fit into 16, so the
    // write cannot have returned.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(returned.load());
    p.closeRead(c.given);
    writer.join();
    EXPECT_EQ(writeErr.message(), c.expected);
    EXPECT_EQ(p.write("y").message(), c.expected);
    std::string buf(4, '\0');
    EXPECT_EQ(p.read(bytes(buf)).err.message(), "io: read/write on closed pipe");
  }
}

TEST(Pipe, ReadWaitsForData) {
  Pipe p(8);
  std::thread writer([&] {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(p.write("hi").ok());
  });
  std::string buf(8, '\0');
  ReadResult r = p.read(bytes(buf));
  writer.join();
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(buf.substr(0, 2), "hi");
}

TEST(Pipe, ReadFullLikeIoReadFull) {
  struct Case {
    std::size_t streamLen;
    Error closeWith;
    std::vector<std::size_t> counts;  // n of each readFull of 4 bytes
    std::vector<std::string> errors;  // error text of each ("" for none)
  };
  const Error broke = Error::make("broke");
  // Nine bytes in parts of 4 give 4, 4 and then 1 with "unexpected EOF", and only the next call
  // says "EOF". An error given to closeWrite takes the place of both texts, as the 6 byte stream
  // shows.
  const std::vector<Case> cases = {
      {0, {}, {0}, {"EOF"}},
      {8, {}, {4, 4, 0}, {"", "", "EOF"}},
      {9, {}, {4, 4, 1, 0}, {"", "", "unexpected EOF", "EOF"}},
      {6, broke, {4, 2, 0}, {"", "broke", "broke"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streamLen);
    Pipe p(3);  // smaller than a part: each readFull needs several reads
    const std::string data = pattern(c.streamLen);
    std::thread writer([&] {
      // Dribble the stream in single bytes so parts cross many writes.
      for (char ch : data) ASSERT_TRUE(p.write(std::string_view(&ch, 1)).ok());
      p.closeWrite(c.closeWith);
    });
    std::string got;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      std::string part(4, '\0');
      ReadResult r = p.readFull(bytes(part));
      EXPECT_EQ(r.n, c.counts[i]) << "call " << i;
      EXPECT_EQ(r.err.message(), c.errors[i]) << "call " << i;
      got.append(part.data(), r.n);
    }
    writer.join();
    EXPECT_TRUE(got == data);
  }
}

}  // namespace
}  // namespace velto
