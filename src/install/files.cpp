#include "install/files.h"

#include <thread>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "install/stream.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace velto::install {

Result<std::string> calculateFileHash(const std::string& filePath) {
  auto file = platform::File::openRead(filePath);
  if (!file) return file.error();
  auto sha = platform::Sha256::start();
  if (!sha) return sha.error();
  std::vector<char> buf(kStreamBufferSize);
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (Error e = sha->update(std::string_view(buf.data(), *n))) return e;
  }
  auto digest = sha->finish();
  if (!digest) return digest.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest->size() * 2);
  for (const std::uint8_t b : *digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Error verifyFileHash(const std::string& filePath, const std::string& expectedHash) {
  auto hash = calculateFileHash(filePath);
  if (!hash) return hash.error();
  if (!equalFoldAscii(*hash, expectedHash)) return errorf("hash mismatch: expected {}, got {}", expectedHash, *hash);
  return {};
}

Error tryAtomicReplace(const std::string& source, const std::string& dest, const MoveFunc& move) {
  const MoveFunc& mv = move ? move : MoveFunc(platform::replaceFile);
  const std::string aside = dest + ".old";
  const bool existed = platform::statFile(dest);
  if (existed) {
    // Left by an earlier replacement whose old file was still in use. Without
    // a destination it stays: it is then the program itself, set aside by an
    // attempt that could neither move the new file in nor the old one back.
    (void)platform::removeFile(aside);
    if (Error e = mv(dest, aside)) return Error::wrap("failed to backup existing file", e);
  }
  if (Error e = mv(source, dest)) {
    // Only the file set aside just now goes back: a leftover ".old" that could
    // not be deleted is not this destination's file.
    if (existed) (void)mv(aside, dest);
    return Error::wrap("failed to move new file", e);
  }
  // Fails while the old file is still in use; the next replacement deletes it.
  (void)platform::removeFile(aside);
  return {};
}

Error atomicReplace(const std::string& source, const std::string& dest, const ReplaceOptions& opts) {
  const MoveFunc move = opts.move ? opts.move : MoveFunc(platform::replaceFile);
  Error last;
  for (int attempt = 1; attempt <= opts.attempts; ++attempt) {
    if (attempt > 1) {
      log::printf("Retry {}/{}: waiting for file lock to release...", attempt - 1, opts.attempts - 1);
      std::this_thread::sleep_for(opts.retryDelay);
    }
    Error err = tryAtomicReplace(source, dest, move);
    if (!err) return {};
    if (!isFileLockError(err)) return err;
    last = std::move(err);
  }
  return Error::wrapWithText(fmt::format("file locked after {} retries: {}", opts.attempts, last.message()), last);
}

bool isFileLockError(const Error& err) {
  if (!err) return false;
  if (err.is(ErrorKind::PermissionDenied)) return true;
  // The English texts of ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION and
  // ERROR_LOCK_VIOLATION, wherever such an error was put into words.
  const std::string& m = err.message();
  return contains(m, "Access is denied") || contains(m, "being used by another process") ||
         contains(m, "cannot access the file");
}

Error copyFile(const std::string& source, const std::string& dest) {
  auto in = platform::File::openRead(source);
  if (!in) return in.error();
  auto out = platform::File::create(dest, kCreatedFileMode);
  if (!out) return out.error();
  Error err;
  std::vector<char> buf(kStreamBufferSize);
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = out->write(std::string_view(buf.data(), *n)))) break;
  }
  out->close();
  in->close();
  return err;
}

}  // namespace velto::install
