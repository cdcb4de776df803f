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
#pragma once

#include <chrono>
#include <cstddef>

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
// by the store's properties, that OpenSSL can parse.
std::size_t addServerAuthCertificates(void* certStore, void* x509Store);

}  // namespace velto::platform::win32
