/*
 * Moves bytes through a fixed ring buffer under one mutex. Writers sleep on canWrite_ and readers
 * on canRead_; a copy wakes the opposite side, a close wakes both. The error stored by closing one
 * end is what the opposite end receives, and readFull is a loop over read.
 */
#include "core/pipe.h"

#include <algorithm>
#include <cstring>

namespace velto {

Error eofError() {
  static const Error e = Error::make("EOF", ErrorKind::EndOfStream);
  return e;
}

Error unexpectedEofError() {
  static const Error e = Error::make("unexpected EOF", ErrorKind::UnexpectedEndOfStream);
  return e;
}

Error closedPipeError() {
  static const Error e = Error::make("io: read/write on closed pipe", ErrorKind::ClosedPipe);
  return e;
}

// At least one byte of room: with a capacity of zero the ring would count as full forever and the
// modulo would divide by zero.
Pipe::Pipe(std::size_t bufferSize) : buf_(std::max<std::size_t>(bufferSize, 1)) {}

Error Pipe::write(std::string_view data) {
  return write(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

Error Pipe::write(std::span<const std::byte> data) {
  std::unique_lock<std::mutex> lk(mu_);
  const std::size_t cap = buf_.size();
  while (true) {
    // Both flags are checked again after each wait and each partial copy, so a close in the middle
    // of a long write fails it although earlier pieces were already handed over. The reader's
    // error comes first when both ends are closed.
    if (readClosed_) return readErr_ ? readErr_ : closedPipeError();
    if (writeClosed_) return closedPipeError();
    if (data.empty()) return {};
    if (size_ == cap) {
      canWrite_.wait(lk, [&] { return size_ < cap || readClosed_ || writeClosed_; });
      continue;
    }
    // Copy what fits, in at most two pieces around the end of the ring.
    const std::size_t tail = (head_ + size_) % cap;
    const std::size_t room = cap - size_;
    const std::size_t n = std::min(room, data.size());
    // With cap 8, head_ 6 and size_ 1, writing 5 bytes gives tail 7: one byte goes to the end,
    // four to the start.
    const std::size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, data.data(), first);
    std::memcpy(buf_.data(), data.data() + first, n - first);
    size_ += n;
    data = data.subspan(n);
    canRead_.notify_one();
  }
}

void Pipe::closeWrite(Error err) {
  std::lock_guard<std::mutex> g(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = err ? std::move(err) : eofError();
  canRead_.notify_all();
  canWrite_.notify_all();
}

void Pipe::closeRead(Error err) {
  std::lock_guard<std::mutex> g(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = err ? std::move(err) : closedPipeError();
  head_ = 0;
  size_ = 0;
  canRead_.notify_all();
  canWrite_.notify_all();
}

ReadResult Pipe::read(std::span<std::byte> out) {
  std::unique_lock<std::mutex> lk(mu_);
  if (readClosed_) return {0, closedPipeError()};
  if (out.empty()) return {};
  canRead_.wait(lk, [&] { return size_ > 0 || writeClosed_ || readClosed_; });
  if (readClosed_) return {0, closedPipeError()};
  // The writer's error is returned only once the ring is empty, so bytes written before closeWrite
  // still arrive.
  if (size_ == 0) return {0, writeErr_};
  const std::size_t cap = buf_.size();
  const std::size_t n = std::min(size_, out.size());
  const std::size_t first = std::min(n, cap - head_);
  std::memcpy(out.data(), buf_.data() + head_, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  head_ = (head_ + n) % cap;
  size_ -= n;
  if (size_ == 0) head_ = 0;  // keeps later copies in one piece
  canWrite_.notify_one();
  return {n, {}};
}

ReadResult Pipe::readFull(std::span<std::byte> buf) {
  std::size_t got = 0;
  // An empty buf returns at once without an error, even on a closed pipe.
  while (got < buf.size()) {
    ReadResult r = read(buf.subspan(got));
    got += r.n;
    if (r.err) {
      if (r.err.kind() == ErrorKind::EndOfStream && got > 0) {
        return {got, unexpectedEofError()};
      }
      return {got, r.err};
    }
  }
  return {got, {}};
}

}  // namespace velto
