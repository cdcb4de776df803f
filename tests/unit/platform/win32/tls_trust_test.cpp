// The Windows root store as OpenSSL's trust: certificates added to the local
// machine's ROOT store (as a customer's corporate root would be) reach every
// new OpenSSL context of this executable, unless Windows restricts them to
// other purposes than server authentication.
#include "platform/win32/tls_trust.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <windows.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/callback_fault.h"
#include "install/log_lines.h"

namespace velto::platform::win32 {
namespace {

// Test CAs valid for a hundred years: one without usage restrictions, one
// whose certificate allows client authentication only; and a server
// certificate issued by the first.
constexpr const char* kCa = R"(-----BEGIN CERTIFICATE-----
MIIBkzCCATmgAwIBAgIUKktIcUG9poVEgxKbfWTg97WKuTEwCgYIKoZIzj0EAwIw
HjEcMBoGA1UEAwwTdmVsdG8gdHJ1c3QgdGVzdCBDQTAgFw0yNjEyMTUxMDM1NTZa
GA8yMTI2MTEyMTEwMzU1NlowHjEcMBoGA1UEAwwTdmVsdG8gdHJ1c3QgdGVzdCBD
QTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABO7RDkpFZcL6syo+ERptJj62zpqg
+Eq1mQmQLTwVf73LVsjpuoHBSMp1ryAOlAH99IM+nGEjAeeV9o84V287jeujUzBR
MB0GA1UdDgQWBBSBUVRiTTHh/DTW1s0dsj5J9MAUEDAfBgNVHSMEGDAWgBSBUVRi
TTHh/DTW1s0dsj5J9MAUEDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gA
MEUCIQD76IIjJRCMbKzHtmaWU/SHAWn+Vijr9LDIISHtBdAiUwIgc1anxkSFVpp5
Yhst4Wirlii4lozXiQvzcl8KBqEA9Xc=
-----END CERTIFICATE-----
)";
constexpr const char* kClientOnlyCa = R"(-----BEGIN CERTIFICATE-----
MIIBtTCCAVqgAwIBAgIUVrRyzAfwo4SzToBuzPZK9o9auu4wCgYIKoZIzj0EAwIw
JDEiMCAGA1UEAwwZdmVsdG8gY2xpZW50LW9ubHkgdGVzdCBDQTAgFw0yNjEyMTUx
MDM1NTZaGA8yMTI2MTEyMTEwMzU1NlowJDEiMCAGA1UEAwwZdmVsdG8gY2xpZW50
LW9ubHkgdGVzdCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJsyOhKNJ8EK
WDwAtzJNID5jnnKS65YYZuXYIo3kU6BAvJos4DDY1nkPSIV3dEH+174YalbVlJ7g
sx0bTWpfNYyjaDBmMB0GA1UdDgQWBBSlS2bm/KtzTEwUWtWDGyjQNt9LjDAfBgNV
HSMEGDAWgBSlS2bm/KtzTEwUWtWDGyjQNt9LjDAPBgNVHRMBAf8EBTADAQH/MBMG
A1UdJQQMMAoGCCsGAQUFBwMCMAoGCCqGSM49BAMCA0kAMEYCIQDNKqMH6Ea2brF4
pCtAHmdcc+xGavZ/ulm3UaiXwUdqVQIhANzZbaCM8d/ovMCpj92qQoxd+NU1fbSq
WNvZj9llWs9C
-----END CERTIFICATE-----
)";
constexpr const char* kLeaf = R"(-----BEGIN CERTIFICATE-----
MIIBpjCCAUugAwIBAgIUSYLVtsmS665tGJBM2eUJ5tPL2TwwCgYIKoZIzj0EAwIw
HjEcMBoGA1UEAwwTdmVsdG8gdHJ1c3QgdGVzdCBDQTAgFw0yNjEyMTUxMDM1NTda
GA8yMTI2MTEyMTEwMzU1N1owFTETMBEGA1UEAwwKbGVhZjEudGVzdDBZMBMGByqG
SM49AgEGCCqGSM49AwEHA0IABGgQIIW0lMZA4so5zZ0MoJs6W+4TbeWiIrYh8SUe
8IX04gHduLeQbid9/l0/QPgTImnToz7YDywPLgvXOclHTzKjbjBsMBUGA1UdEQQO
MAyCCmxlYWYxLnRlc3QwEwYDVR0lBAwwCgYIKwYBBQUHAwEwHQYDVR0OBBYEFAi/
1Z8TrQYpehc5jBkhe24+2xx7MB8GA1UdIwQYMBaAFIFRVGJNMeH8NNbWzR2yPkn0
wBQQMAoGCCqGSM49BAMCA0kAMEYCIQCtYPScY8+mn8lVFEvtkd/awSDA/LxoKN3Q
8DRhyuaQhgIhAJWuntHIwAlSDqXi6vgTlGyNK5HwoJq81ldpwUFwKuJf
-----END CERTIFICATE-----
)";

X509* parse(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

std::vector<BYTE> der(const char* pem) {
  X509* x = parse(pem);
  std::vector<BYTE> out(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  X509_free(x);
  return out;
}

bool holds(X509_STORE* store, const char* pem) {
  X509* wanted = parse(pem);
  bool found = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    found = found || (x && X509_cmp(x, wanted) == 0);
  }
  X509_free(wanted);
  return found;
}

bool verifiesAsServer(X509_STORE* store, const char* leafPem) {
  X509* leaf = parse(leafPem);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  return ok;
}

PCCERT_CONTEXT addTo(HCERTSTORE store, const char* pem) {
  const std::vector<BYTE> bytes = der(pem);
  PCCERT_CONTEXT added = nullptr;
  ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes.data(), static_cast<DWORD>(bytes.size()),
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added);
  return added;
}

// Windows' own restriction of a certificate in a store to some purposes.
bool restrictTo(PCCERT_CONTEXT cert, std::vector<LPSTR> oids) {
  CERT_ENHKEY_USAGE usage{static_cast<DWORD>(oids.size()), oids.data()};
  DWORD size = 0;
  if (!::CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &size)) return false;
  std::vector<BYTE> encoded(size);
  if (!::CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, encoded.data(), &size)) return false;
  CRYPT_DATA_BLOB blob{size, encoded.data()};
  return ::CertSetCertificateContextProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob) != FALSE;
}

TEST(TlsTrust, OnlyRootsTrustedForServerAuthenticationAreTaken) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT ca = addTo(store, kCa);
  PCCERT_CONTEXT clientOnly = addTo(store, kClientOnlyCa);
  ASSERT_TRUE(ca && clientOnly) << ::GetLastError();

  // What OpenSSL gets from the store as it is now: {ca, clientOnly}.
  auto taken = [&] {
    X509_STORE* x509 = X509_STORE_new();
    addServerAuthCertificates(store, x509);
    std::pair<bool, bool> out{holds(x509, kCa), holds(x509, kClientOnlyCa)};
    X509_STORE_free(x509);
    return out;
  };
  // The client-only CA is kept out by its own extension.
  EXPECT_EQ(taken(), std::make_pair(true, false));

  char clientAuth[] = szOID_PKIX_KP_CLIENT_AUTH;
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  ASSERT_TRUE(restrictTo(ca, {clientAuth})) << ::GetLastError();
  EXPECT_EQ(taken(), std::make_pair(false, false));
  ASSERT_TRUE(restrictTo(ca, {clientAuth, serverAuth})) << ::GetLastError();
  EXPECT_EQ(taken(), std::make_pair(true, false));
  ASSERT_TRUE(restrictTo(ca, {})) << ::GetLastError();  // disabled for every purpose
  EXPECT_EQ(taken(), std::make_pair(false, false));

  ::CertFreeCertificateContext(ca);
  ::CertFreeCertificateContext(clientOnly);
  ::CertCloseStore(store, 0);
}

// One certificate in the local machine's ROOT store for the life of the
// object. Each change goes through a store handle of its own, closed at once:
// Wine writes a store's changes when its last handle goes. The registry store
// itself: under Wine the system store "ROOT" is a view from which a deletion
// does not reach the registry.
class MachineRoot {
 public:
  explicit MachineRoot(const char* pem) : pem_(pem) {
    HCERTSTORE store = open();
    PCCERT_CONTEXT added = store ? addTo(store, pem) : nullptr;
    added_ = added != nullptr;
    if (added) ::CertFreeCertificateContext(added);
    if (store) ::CertCloseStore(store, 0);
  }
  ~MachineRoot() {
    HCERTSTORE store = open();
    if (!store || !added_) return;
    const std::vector<BYTE> bytes = der(pem_);
    PCCERT_CONTEXT wanted =
        ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes.data(), static_cast<DWORD>(bytes.size()));
    PCCERT_CONTEXT found =
        ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    if (found) ::CertDeleteCertificateFromStore(found);  // frees the context as well
    ::CertFreeCertificateContext(wanted);
    ::CertCloseStore(store, 0);
  }
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  bool added() const { return added_; }

 private:
  static HCERTSTORE open() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  }

  const char* pem_;
  bool added_ = false;
};

TEST(TlsTrust, NewOpenSslContextsTrustTheMachineRoots) {
  MachineRoot ca(kCa);
  ASSERT_TRUE(ca.added()) << ::GetLastError();
  // The roots were read before, perhaps: read them again now.
  X509_STORE* fresh = X509_STORE_new();
  addSystemRootCertificates(fresh, std::chrono::seconds(0));
  EXPECT_TRUE(holds(fresh, kCa));
  X509_STORE_free(fresh);

  // Through the link's SSL_CTX_new, as libcurl, Paho and MariaDB
  // Connector/C make their contexts.
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(holds(SSL_CTX_get_cert_store(tls), kCa));
  EXPECT_TRUE(verifiesAsServer(SSL_CTX_get_cert_store(tls), kLeaf));
  SSL_CTX_free(tls);
}

// Called from libraries' C code: a failure while adding the roots makes no
// context (the caller reports it) rather than unwinding through the caller.
TEST(TlsTrust, AFailureWhileAddingTheRootsMakesNoContext) {
  velto::testing::LogLines log;
  {
    velto::testing::CallbackFault fault("SSL_CTX_new");
    EXPECT_EQ(SSL_CTX_new(TLS_client_method()), nullptr);
  }
  EXPECT_THAT(log.lines(), ::testing::Contains("SSL_CTX_new: caught an exception: injected fault in SSL_CTX_new"));
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  EXPECT_NE(tls, nullptr);
  SSL_CTX_free(tls);
}

}  // namespace
}  // namespace velto::platform::win32
