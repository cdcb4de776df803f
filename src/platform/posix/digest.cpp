/*
 * Computes a SHA-256 digest piece by piece through OpenSSL's EVP interface. start() makes the
 * context, update() feeds it, and finish() takes the digest and drops the state. From then on
 * update() and finish() answer with a "finished" error, as they do on a moved-from object.
 */
#include "platform/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velto::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

Error opensslError(std::string_view what) {
  char buf[256] = {};
  // Takes the oldest entry of this thread's error queue; the rest is cleared below so that a later
  // failure does not report it.
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::make(fmt::format("sha256 {}: {}", what, code != 0 ? buf : "failed"));
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::start() {
  auto s = std::make_unique<State>();
  s->ctx = EVP_MD_CTX_new();
  if (!s->ctx || EVP_DigestInit_ex(s->ctx, EVP_sha256(), nullptr) != 1) return opensslError("init");
  return Sha256(std::move(s));
}

Error Sha256::update(std::string_view data) {
  if (!s_ || !s_->ctx) return Error::make("sha256 update: finished");
  if (EVP_DigestUpdate(s_->ctx, data.data(), data.size()) != 1) return opensslError("update");
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  if (!s_ || !s_->ctx) return Error::make("sha256 final: finished");
  Digest d{};
  unsigned int n = 0;
  const int ok = EVP_DigestFinal_ex(s_->ctx, d.data(), &n);
  // Frees the context whether or not the digest came out: a finalised context takes no more data.
  s_.reset();
  if (ok != 1 || n != d.size()) return opensslError("final");
  return d;
}

}  // namespace velto::platform
