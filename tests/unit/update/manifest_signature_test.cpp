/*
 * Runs verifyManifestSignature over a table of manifests, signatures and key lists, then checks
 * how signatureURLFor derives an address. Success yields the index of the key that verified; a
 * refusal must carry the exact message of its row. The inputs are variations of one correctly
 * signed manifest, so each refused row differs from a valid call in one respect.
 */
#include "update/manifest_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/test_signing.h"

namespace velto {
namespace {

using testing::SigningKey;

// The signature covers these bytes as they stand, spacing included. "aa" must occur first in the
// hash, because the tampering below replaces the first match.
const std::string kManifest =
    R"({"version":"0.2.0","releaseDate":"2025-01-31T00:00:00Z","files":{"service":{"name":"velto-etl-service.exe",)"
    R"("url":"https://u/velto-etl-service.exe","hash":"aa"}}})";

TEST(ManifestSignature, OnlyASignatureByATrustedKeyOverTheExactBytesVerifies) {
  const SigningKey current, next, stranger;
  const std::string good = current.sign(kManifest);
  std::string tampered = kManifest;
  tampered.replace(tampered.find("aa"), 2, "bb");
  std::string flipped = good;
  // Flipping one bit keeps the length at 64, so the refusal comes from the verification and not
  // from the length check.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // The last character carries two bits beyond the 32 bytes, which a key's
  // own text leaves zero: "B" sets one.
  std::string nonCanonical = current.publicBase64();
  // 32 bytes are 256 bits, while 43 base64 characters hold 258; index 42 is the last one before
  // the "=" padding.
  nonCanonical[42] = 'B';

  const std::string doesNotVerify = "update manifest signature does not verify";
  const struct {
    const char* name;
    std::string manifest;
    std::string signature;
    std::vector<std::string> keys;
    // Counted from 0, whereas the messages about a bad key count from 1: the second key is index 1
    // here but "update key 2" there.
    long key;           // the index of the key that verified, or -1
    std::string error;  // when refused
  } cases[] = {
      {"signed by the only key", kManifest, good, {current.publicBase64()}, 0, ""},
      {"signed by the second of two while rotating", kManifest, next.sign(kManifest),
       {current.publicBase64(), next.publicBase64()}, 1, ""},
      {"the manifest changed after signing", tampered, good, {current.publicBase64()}, -1, doesNotVerify},
      {"a line end added after signing", kManifest + "\n", good, {current.publicBase64()}, -1, doesNotVerify},
      {"signed by an unknown key", kManifest, stranger.sign(kManifest), {current.publicBase64(), next.publicBase64()},
       -1, doesNotVerify},
      {"one bit of the signature changed", kManifest, flipped, {current.publicBase64()}, -1, doesNotVerify},
      {"no trusted keys", kManifest, good, {}, -1, doesNotVerify},
      {"an empty signature file", kManifest, "", {current.publicBase64()}, -1,
       "update manifest signature is malformed: 0 bytes instead of 64"},
      {"the signature cut short", kManifest, good.substr(0, 63), {current.publicBase64()}, -1,
       "update manifest signature is malformed: 63 bytes instead of 64"},
      {"the signature as text, not its bytes", kManifest, good + good, {current.publicBase64()}, -1,
       "update manifest signature is malformed: 128 bytes instead of 64"},
      {"a key of the wrong length", kManifest, good, {current.publicBase64().substr(0, 40)}, -1,
       "update key 1 of this build is not a base64 Ed25519 public key"},
      {"a key that is not base64", kManifest, good, {current.publicBase64(), std::string(43, '*') + "="}, -1,
       "update key 2 of this build is not a base64 Ed25519 public key"},
      {"a key text no 32 bytes encode to", kManifest, good, {nonCanonical}, -1,
       "update key 1 of this build is not a base64 Ed25519 public key"},
  };
  // A bad key refuses the call even when another would verify: in the row with asterisks the first
  // key did sign the manifest, yet the error names key 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyManifestSignature(c.manifest, c.signature, c.keys);
    if (c.key >= 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.key));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // No message may quote a key's text. An empty key in a row would fail here, since find
      // matches an empty string at 0.
      for (const std::string& k : c.keys) EXPECT_EQ(r.error().message().find(k), std::string::npos);
    }
  }
}

// The suffix belongs to the path, so it goes before a query or fragment:
// "version.json?channel=beta" becomes "version.json.sig?channel=beta". Appending it to the whole
// address would change the query instead.
TEST(ManifestSignature, TheSignatureLiesBesideTheManifest) {
  const struct {
    const char* manifest;
    const char* signature;
  } cases[] = {
      {"https://updates.example.com/version.json", "https://updates.example.com/version.json.sig"},
      {"https://u:8443/a/b/version.json?channel=beta", "https://u:8443/a/b/version.json.sig?channel=beta"},
      {"https://u/version.json#x", "https://u/version.json.sig#x"},
  };
  for (const auto& c : cases) EXPECT_EQ(signatureURLFor(c.manifest), c.signature) << c.manifest;
}

}  // namespace
}  // namespace velto
