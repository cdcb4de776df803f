// A byte pipe between one writing and one reading thread, with a small
// bounded buffer so that the threads hand over kilobytes rather than single
// rows. Writes wait while the buffer is full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/error.h"

namespace velto {

// "EOF" (ErrorKind::EndOfStream): the stream ended normally.
Error eofError();
// "unexpected EOF" (ErrorKind::UnexpectedEndOfStream): the stream ended in
// the middle of a readFull.
Error unexpectedEofError();
// "io: read/write on closed pipe" (ErrorKind::ClosedPipe).
Error closedPipeError();

struct ReadResult {
  std::size_t n = 0;
  Error err;
};

class Pipe {
 public:
  explicit Pipe(std::size_t bufferSize = PipeBufferSize);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Hands over all of data, waiting while the buffer is full. Fails with the
  // reader's close error (closedPipeError() when none was given) once the
  // read end is closed, and with closedPipeError() after closeWrite.
  Error write(std::span<const std::byte> data);
  Error write(std::string_view data);

  // Ends the stream: the reader takes what is buffered, then gets err, or
  // eofError() when err is empty. Only the first close of an end counts.
  void closeWrite(Error err = {});
  // Every later write fails with err, or closedPipeError() when err is empty.
  // Whatever is still buffered is dropped.
  void closeRead(Error err = {});

  // Waits for at least one byte and returns up to buf.size() of them, or the
  // end of the stream (n == 0 and the writer's error or eofError()).
  ReadResult read(std::span<std::byte> buf);

  // Like Go's io.ReadFull: fills buf unless the stream ends first. n == 0 at
  // the end gives eofError(); a partial fill gives unexpectedEofError(); a
  // writer's error is passed on as it is.
  ReadResult readFull(std::span<std::byte> buf);

 private:
  std::mutex mu_;
  std::condition_variable canRead_;
  std::condition_variable canWrite_;
  std::vector<std::byte> buf_;
  std::size_t head_ = 0;  // next byte to read
  std::size_t size_ = 0;  // bytes buffered
  bool writeClosed_ = false;
  bool readClosed_ = false;
  Error writeErr_;  // what the reader gets at the end
  Error readErr_;   // what writers get after closeRead
};

}  // namespace velto
