/*
 * Computes a SHA-256 digest through Windows CNG: start opens the provider and a hash object,
 * update feeds bytes in, and finish returns the result. Both handles live in the State that the
 * Sha256 object owns. finish drops that State, so a later update or finish returns an error.
 */
#include "platform/digest.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

namespace velto::platform {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // The hash goes before the provider it was created from.
    if (hash) ::BCryptDestroyHash(hash);
    if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
};

namespace {

Error cngError(std::string_view what, NTSTATUS status) {
  return Error::make(fmt::format("sha256 {}: NTSTATUS 0x{:08x}", what, static_cast<unsigned long>(status)));
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::start() {
  auto s = std::make_unique<State>();
  NTSTATUS st = ::BCryptOpenAlgorithmProvider(&s->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (st < 0) {
    // Nulled because ~State runs on this return and closes whatever is not null.
    s->alg = nullptr;
    return cngError("init", st);
  }
  st = ::BCryptCreateHash(s->alg, &s->hash, nullptr, 0, nullptr, 0, 0);
  if (st < 0) {
    s->hash = nullptr;
    return cngError("init", st);
  }
  return Sha256(std::move(s));
}

Error Sha256::update(std::string_view data) {
  if (!s_ || !s_->hash) return Error::make("sha256 update: finished");
  while (!data.empty()) {
    // CNG takes a 32-bit length, so data goes in pieces of at most 1 GiB: 2.5 GiB takes three
    // calls.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    // BCryptHashData does not write through its input pointer.
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    const NTSTATUS st = ::BCryptHashData(s_->hash, p, n, 0);
    if (st < 0) return cngError("update", st);
    data.remove_prefix(n);
  }
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  if (!s_ || !s_->hash) return Error::make("sha256 final: finished");
  Digest d{};
  const NTSTATUS st = ::BCryptFinishHash(s_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  // Released before the status is checked, so a failed finish ends the object too.
  s_.reset();
  if (st < 0) return cngError("final", st);
  return d;
}

}  // namespace velto::platform
