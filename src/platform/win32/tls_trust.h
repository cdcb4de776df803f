// OpenSSL reads no Windows certificate store. Every TLS client of the agent
// (libcurl for the API, the part uploads and the downloads; Paho for the
// broker; MariaDB Connector/C) uses OpenSSL, so the Windows executables add
// the machine's root store to each OpenSSL context as it is made: the link
// routes SSL_CTX_new through tls_trust.cpp (ld --wrap, see
// CMakeLists.txt). A customer's corporate root in the Windows store
// is then trusted as by the system's own programs; SSL_CERT_FILE and
// SSL_CERT_DIR, which the clients pass on or OpenSSL reads itself, still add
// to it. OpenSSL's own default locations (cert.pem and certs\ in a folder
// fixed at build time) are never read: the link routes
// SSL_CTX_set_default_verify_paths there too.
//
// Windows holds more trust than its ROOT store shows: a fresh Windows Server
// fetches most roots only when a chain needs one, and finds intermediates in
// its CA store or at the address a certificate names. So when OpenSSL finds
// no issuer for a server's chain, each context asks Windows to build and
// check it (SSL_CTX_set_cert_verify_callback) and takes Windows' answer. The
// Disallowed store is never trusted: its roots are not given to OpenSSL, and
// a chain Windows builds through one of its certificates is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::platform::win32 {

// How long the roots read from the Windows stores are used before they are
// read again: a root added while the agent runs counts from then on.
inline constexpr std::chrono::seconds RootStoreMaxAge{60};

// Adds the certificates of the machine's and the current user's ROOT stores
// that Windows trusts for server authentication to an OpenSSL X509_STORE.
// The stores are read again when the last reading is older than maxAge.
// Returns the number of certificates offered to the store.
std::size_t addSystemRootCertificates(void* x509Store, std::chrono::seconds maxAge = RootStoreMaxAge);

// The same for the certificates of one CryptoAPI store (an HCERTSTORE):
// those Windows trusts for server authentication, by their own extension and
// by the store's properties, that OpenSSL can parse, and that are not in
// `distrusted` (an HCERTSTORE, may be null).
std::size_t addServerAuthCertificates(void* certStore, void* x509Store, void* distrusted = nullptr);

// Whether OpenSSL's verification error (X509_V_ERR_...) means only that it
// found no issuer it trusts, which Windows may find.
bool windowsMayCompleteChain(int x509Error);

// The verification result (X509_V_OK or X509_V_ERR_...) to report after
// Windows built the chain: its trust status (CERT_TRUST_STATUS.dwErrorStatus),
// the SSL policy's error (CERT_CHAIN_POLICY_STATUS.dwError) and whether a
// certificate of the chain is in a Disallowed store. A refusal keeps
// OpenSSL's error, except an explicit distrust, which is
// X509_V_ERR_CERT_REJECTED.
int windowsVerdict(std::uint32_t chainErrorStatus, std::uint32_t policyError, bool disallowed, int opensslError);

// Asks Windows to build the chain of `presented` (DER, the server's
// certificate first, then what else it sent) and to check it for a TLS
// server named `host` (empty: no name check; the TLS clients check the name
// themselves too). Returns windowsVerdict's result.
int verifyWithWindows(const std::vector<std::vector<unsigned char>>& presented, const std::string& host,
                      int opensslError);

}  // namespace velto::platform::win32
