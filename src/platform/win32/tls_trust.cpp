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
    for (const DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
      HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
      if (!root) continue;
      addServerAuthCertificates(root, roots);
      ::CertCloseStore(root, 0);
    }
    return roots;
  }

  std::mutex mu_;
  X509_STORE* roots_ = nullptr;
  std::chrono::steady_clock::time_point readAt_;
};

}  // namespace

std::size_t addServerAuthCertificates(void* certStore, void* x509Store) {
  auto* store = static_cast<X509_STORE*>(x509Store);
  std::size_t added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(certStore), cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING || !trustedForServerAuth(cert)) continue;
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
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (file && *file) SSL_CTX_load_verify_locations(ctx, file, nullptr);
  if (dir && *dir) SSL_CTX_load_verify_locations(ctx, nullptr, dir);
  ERR_clear_error();
  return 1;
}
}
