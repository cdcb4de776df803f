#include "platform/win32/tls_trust.h"

// wincrypt.h defines names that OpenSSL's headers use as well.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/callback_guard.h"
#include "platform/env.h"
#include "platform/win32/wide.h"

namespace velto::platform::win32 {
namespace {

// A root that carries no usage restriction is good for every purpose; one
// restricted by its extension or by the store's properties must name server
// authentication.
bool trustedForServerAuth(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list: every purpose when nothing restricts it, else none.
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

// The machine's and the current user's Disallowed stores as one.
HCERTSTORE openDisallowed() {
  HCERTSTORE all = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (!all) return nullptr;
  for (const DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    HCERTSTORE one = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                                     L"Disallowed");
    if (!one) continue;
    ::CertAddStoreToCollection(all, one, 0, 0);
    ::CertCloseStore(one, 0);
  }
  return all;
}

bool inStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
  if (!store) return false;
  PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  if (!found) return false;
  ::CertFreeCertificateContext(found);
  return true;
}

bool chainHoldsAnyOf(PCCERT_CHAIN_CONTEXT chain, HCERTSTORE store) {
  for (DWORD i = 0; i < chain->cChain; ++i) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
    for (DWORD j = 0; j < simple->cElement; ++j) {
      if (inStore(store, simple->rgpElement[j]->pCertContext)) return true;
    }
  }
  return false;
}

std::vector<unsigned char> derOf(X509* x) {
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Every context's verification: OpenSSL's, then Windows' where OpenSSL
// found no issuer. The result goes where the TLS clients read it
// (SSL_get_verify_result).
int verifyServerChain(X509_STORE_CTX* ctx, void* /*arg*/) {
  return velto::guardCallback("TLS certificate verification", 0, [&] {
    const int ok = X509_verify_cert(ctx);
    if (ok == 1) return 1;
    const int err = X509_STORE_CTX_get_error(ctx);
    if (!windowsMayCompleteChain(err)) return ok;
    std::vector<std::vector<unsigned char>> presented;
    presented.push_back(derOf(X509_STORE_CTX_get0_cert(ctx)));
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* x = sk_X509_value(sent, i);
      if (x != X509_STORE_CTX_get0_cert(ctx)) presented.push_back(derOf(x));
    }
    std::string host;
    if (auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()))) {
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) host = name;
    }
    const int result = verifyWithWindows(presented, host, err);
    X509_STORE_CTX_set_error(ctx, result);
    return result == X509_V_OK ? 1 : 0;
  });
}

std::size_t addAll(X509_STORE* from, X509_STORE* to) {
  std::size_t added = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(from);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (x && X509_STORE_add_cert(to, x) == 1) ++added;
  }
  return added;
}

// Opening the Windows stores costs milliseconds on Windows and more than a
// second under Wine, too much for every connection: their roots are kept in
// a store of their own for a while.
class RootCache {
 public:
  std::size_t addTo(X509_STORE* store, std::chrono::seconds maxAge) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!roots_ || now - readAt_ >= maxAge) {
      if (roots_) X509_STORE_free(roots_);
      roots_ = read();
      readAt_ = now;
    }
    // A certificate already in the store (from SSL_CERT_FILE, say) is
    // accepted again without harm.
    const std::size_t added = roots_ ? addAll(roots_, store) : 0;
    ERR_clear_error();
    return added;
  }

 private:
  // Windows shows the machine's roots (those of group policy and the
  // enterprise among them) in every user's store; Wine does not, so both are
  // read.
  static X509_STORE* read() {
    X509_STORE* roots = X509_STORE_new();
    if (!roots) return nullptr;
    HCERTSTORE disallowed = openDisallowed();
    for (const DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
      HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
      if (!root) continue;
      addServerAuthCertificates(root, roots, disallowed);
      ::CertCloseStore(root, 0);
    }
    if (disallowed) ::CertCloseStore(disallowed, 0);
    return roots;
  }

  std::mutex mu_;
  X509_STORE* roots_ = nullptr;
  std::chrono::steady_clock::time_point readAt_;
};

}  // namespace

std::size_t addServerAuthCertificates(void* certStore, void* x509Store, void* distrusted) {
  auto* store = static_cast<X509_STORE*>(x509Store);
  std::size_t added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(certStore), cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING || !trustedForServerAuth(cert)) continue;
    if (inStore(static_cast<HCERTSTORE>(distrusted), cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  // Certificates OpenSSL could not parse leave errors on its queue, which the
  // TLS clients would otherwise report as the cause of an unrelated failure.
  ERR_clear_error();
  return added;
}

bool windowsMayCompleteChain(int x509Error) {
  switch (x509Error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    // The server sent a root this machine has not fetched yet.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

int windowsVerdict(std::uint32_t chainErrorStatus, std::uint32_t policyError, bool disallowed, int opensslError) {
  if (disallowed || (chainErrorStatus & CERT_TRUST_IS_EXPLICIT_DISTRUST)) return X509_V_ERR_CERT_REJECTED;
  // No revocation check is asked for (OpenSSL makes none either), and the
  // SSL policy itself ignores validity periods that do not nest.
  const std::uint32_t ignored =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;
  if (policyError != 0 || (chainErrorStatus & ~ignored) != 0) return opensslError;
  return X509_V_OK;
}

int verifyWithWindows(const std::vector<std::vector<unsigned char>>& presented, const std::string& host,
                      int opensslError) {
  if (presented.empty() || presented.front().empty()) return opensslError;
  HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!sent) return opensslError;
  // The intermediates of both CA stores as they are now: Windows' own chain
  // engine reads the user's once per process, and Wine's leaves the
  // machine's out.
  HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra) {
    ::CertAddStoreToCollection(extra, sent, 0, 0);
    for (const DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
      HCERTSTORE ca = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"CA");
      if (!ca) continue;
      ::CertAddStoreToCollection(extra, ca, 0, 0);
      ::CertCloseStore(ca, 0);
    }
  }
  PCCERT_CONTEXT leaf = nullptr;
  for (size_t i = 0; i < presented.size(); ++i) {
    ::CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, presented[i].data(),
                                       static_cast<DWORD>(presented[i].size()), CERT_STORE_ADD_ALWAYS,
                                       i == 0 ? &leaf : nullptr);
  }
  int result = opensslError;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // Network retrieval stays allowed: that is how Windows fetches a root or
  // an intermediate it does not hold yet.
  if (leaf && ::CertGetCertificateChain(nullptr, leaf, nullptr, extra ? extra : sent, &para, 0, nullptr, &chain)) {
    auto wideHost = toUtf16(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host.empty() || !wideHost ? nullptr : wideHost->data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const DWORD policyError = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)
                                  ? status.dwError
                                  : static_cast<DWORD>(TRUST_E_SYSTEM_ERROR);
    HCERTSTORE disallowed = openDisallowed();
    const bool distrusted = chainHoldsAnyOf(chain, disallowed);
    if (disallowed) ::CertCloseStore(disallowed, 0);
    result = windowsVerdict(chain->TrustStatus.dwErrorStatus, policyError, distrusted, opensslError);
    ::CertFreeCertificateChain(chain);
  }
  if (leaf) ::CertFreeCertificateContext(leaf);
  if (extra) ::CertCloseStore(extra, 0);
  ::CertCloseStore(sent, 0);
  return result;
}

std::size_t addSystemRootCertificates(void* x509Store, std::chrono::seconds maxAge) {
  if (!x509Store) return 0;
  // Never destroyed: contexts may still be made while the process ends.
  static RootCache* cache = new RootCache;
  return cache->addTo(static_cast<X509_STORE*>(x509Store), maxAge);
}

}  // namespace velto::platform::win32

// The link replaces every call of SSL_CTX_new outside OpenSSL with this one
// (-Wl,--wrap=SSL_CTX_new): each new context trusts the Windows roots before
// its owner adds its own verify locations.
extern "C" {
SSL_CTX* __real_SSL_CTX_new(const SSL_METHOD* method);
SSL_CTX* __wrap_SSL_CTX_new(const SSL_METHOD* method);

SSL_CTX* __wrap_SSL_CTX_new(const SSL_METHOD* method) {
  SSL_CTX* ctx = __real_SSL_CTX_new(method);
  if (!ctx) return ctx;
  // Called from libcurl's, Paho's and the connector's C code. Without the
  // roots the context would not verify what it should: none is made.
  return velto::guardCallback(
      "SSL_CTX_new", static_cast<SSL_CTX*>(nullptr),
      [&] {
        velto::platform::win32::addSystemRootCertificates(SSL_CTX_get_cert_store(ctx));
        SSL_CTX_set_cert_verify_callback(ctx, velto::platform::win32::verifyServerChain, nullptr);
        return ctx;
      },
      [&](const std::string&) { SSL_CTX_free(ctx); });
}

// Paho and the MariaDB connector ask for OpenSSL's default locations, which
// are SSL_CERT_FILE and SSL_CERT_DIR or else cert.pem and certs\ in the folder
// fixed when OpenSSL was built, one any user may create on Windows: a root
// planted there would be trusted by a service running as SYSTEM. Only the
// variables count here (-Wl,--wrap=SSL_CTX_set_default_verify_paths); like
// the original, a location that cannot be read is no error.
int __wrap_SSL_CTX_set_default_verify_paths(SSL_CTX* ctx);

int __wrap_SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  // The wide environment (a path outside the code page), handed to OpenSSL
  // as UTF-8, which it opens with the wide calls.
  const auto file = velto::platform::getEnv(X509_get_default_cert_file_env());
  const auto dir = velto::platform::getEnv(X509_get_default_cert_dir_env());
  if (file && !file->empty()) SSL_CTX_load_verify_locations(ctx, file->c_str(), nullptr);
  if (dir && !dir->empty()) SSL_CTX_load_verify_locations(ctx, nullptr, dir->c_str());
  ERR_clear_error();
  return 1;
}
}
