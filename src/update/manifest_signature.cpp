#include "update/manifest_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "update/update_keys.h"

namespace velto {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The raw key of its base64 text; only the one canonical text of 32 bytes
// is taken, so that a mistyped key is refused rather than read as another.
std::optional<std::array<unsigned char, kKeySize>> decodeKey(std::string_view text) {
  constexpr std::size_t textSize = (kKeySize + 2) / 3 * 4;
  if (text.size() != textSize) return std::nullopt;
  std::array<unsigned char, kKeySize + 1> raw{};  // the padding decodes as one zero byte
  if (EVP_DecodeBlock(raw.data(), bytes(text), static_cast<int>(text.size())) != static_cast<int>(raw.size())) {
    return std::nullopt;
  }
  std::array<unsigned char, kKeySize> key{};
  std::copy_n(raw.begin(), kKeySize, key.begin());
  std::array<unsigned char, textSize + 1> again{};
  EVP_EncodeBlock(again.data(), key.data(), static_cast<int>(key.size()));
  if (std::string_view(reinterpret_cast<const char*>(again.data()), textSize) != text) return std::nullopt;
  return key;
}

Error opensslError(std::string_view what) {
  char buf[256] = {};
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::make(fmt::format("update manifest signature could not be checked: {}: {}", what,
                                 code != 0 ? buf : "failed"));
}

}  // namespace

std::vector<std::string> buildUpdateKeys() {
  std::vector<std::string> keys;
  std::string_view rest = build::UpdatePublicKeys;
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    if (end != 0) keys.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return keys;
}

std::string signatureURLFor(std::string_view manifestURL) {
  const auto end = manifestURL.find_first_of("?#");
  if (end == std::string_view::npos) return std::string(manifestURL) + ".sig";
  return std::string(manifestURL.substr(0, end)) + ".sig" + std::string(manifestURL.substr(end));
}

Result<std::size_t> verifyManifestSignature(std::string_view manifest, std::string_view signature,
                                            const std::vector<std::string>& keys) {
  if (signature.size() != kSignatureSize) {
    return Error::make(
        fmt::format("update manifest signature is malformed: {} bytes instead of {}", signature.size(), kSignatureSize));
  }
  // Every key is read first: a bad one is found on the first update, not
  // only once the keys before it stop verifying.
  std::vector<std::array<unsigned char, kKeySize>> raw;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto key = decodeKey(keys[i]);
    if (!key) return Error::make(fmt::format("update key {} of this build is not a base64 Ed25519 public key", i + 1));
    raw.push_back(*key);
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw[i].data(), raw[i].size()));
    if (!pkey) return opensslError("key");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
      return opensslError("init");
    }
    const int ok = EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(manifest), manifest.size());
    // A signature of another key leaves its reason in the queue.
    ERR_clear_error();
    if (ok == 1) return i;
  }
  return Error::make("update manifest signature does not verify");
}

}  // namespace velto
