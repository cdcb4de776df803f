// SHA-256 over a stream of bytes: OpenSSL on POSIX, the system's CNG
// (BCrypt) on Windows, so the Windows build needs no crypto library of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace velto::platform {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  static Result<Sha256> start();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Error update(std::string_view data);
  // Ends the computation; the object takes no more data afterwards.
  Result<Digest> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace velto::platform
