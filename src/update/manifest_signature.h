// The release manifest's Ed25519 signature: whoever can answer for the update
// server must not be able to make every gateway run a program of theirs.
// The signature is the raw 64 bytes over the manifest's exact bytes, served
// beside it as "<manifest URL>.sig".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velto {

// The public keys this build trusts (VELTO_UPDATE_PUBLIC_KEYS), each the
// standard base64 text of the 32 raw key bytes; empty when it trusts none
// and leaves the manifest unchecked.
std::vector<std::string> buildUpdateKeys();

// Where the signature of the manifest at `manifestURL` is: ".sig" after the
// path, before any query.
std::string signatureURLFor(std::string_view manifestURL);

// The index of the key in `keys` whose signature `signature` is over
// `manifest`, or why there is none. The error texts name no key material.
Result<std::size_t> verifyManifestSignature(std::string_view manifest, std::string_view signature,
                                            const std::vector<std::string>& keys);

}  // namespace velto
