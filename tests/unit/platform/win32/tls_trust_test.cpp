// The Windows root store as OpenSSL's trust: certificates added to the local
// machine's ROOT store (as a customer's corporate root would be) reach every
// new OpenSSL context of this executable, unless Windows restricts them to
// other purposes than server authentication.
#include "platform/win32/tls_trust.h"

#include <openssl/err.h>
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

// A chain as a public CA's servers send it without its middle: a root, an
// intermediate it issued and the server certificate for chain.test (with its
// key, made for this test only) issued by the intermediate.
constexpr const char* kChainRoot = R"(-----BEGIN CERTIFICATE-----
MIIBqDCCAU2gAwIBAgIUfB6q7XJHHqW/oW98fBi1phVn0bgwCgYIKoZIzj0EAwIw
IDEeMBwGA1UEAwwVdmVsdG8gY2hhaW4gdGVzdCByb290MCAXDTI2MTIxODA1MDQx
NVoYDzIxMjYxMTI0MDUwNDE1WjAgMR4wHAYDVQQDDBV2ZWx0byBjaGFpbiB0ZXN0
IHJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASnJ/NXJf8UF8+jm8kJUBxl
jm4DbiJFKqhiXLEqRzvlOrWJlTI4SeZzqufqcpxrN6u3g8SnLYneaO9tlN0ugRox
o2MwYTAdBgNVHQ4EFgQUjuGHrE/R9ovKx1+V2G6kCthYwCswHwYDVR0jBBgwFoAU
juGHrE/R9ovKx1+V2G6kCthYwCswDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8E
BAMCAQYwCgYIKoZIzj0EAwIDSQAwRgIhAIcj+EvopKf+ZYHOA8Qh91L7PxVLS+UR
S8Skxg84Yf2xAiEAnWgJX6xiITLCYCtyE2QhPxbh2LC1B9UORsEkwZPdstY=
-----END CERTIFICATE-----
)";
constexpr const char* kChainIntermediate = R"(-----BEGIN CERTIFICATE-----
MIIBrzCCAVWgAwIBAgIUKsfp4M3nA0aAU7VbqZwX4MfGyU0wCgYIKoZIzj0EAwIw
IDEeMBwGA1UEAwwVdmVsdG8gY2hhaW4gdGVzdCByb290MCAXDTI2MTIxODA1MDQx
NloYDzIxMjYxMTI0MDUwNDE2WjAoMSYwJAYDVQQDDB12ZWx0byBjaGFpbiB0ZXN0
IGludGVybWVkaWF0ZTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMY/tp3ZlvZ1
Un0KFhzn9LJSRduELCNRvYNqO6ZzVGxz5wIpLC/O+glQWOMvdt1G78JBkeRaEGZ1
nTZKa/c+tCmjYzBhMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0G
A1UdDgQWBBSMGKM5rWpT5LXOCnabBj7jAn/0uTAfBgNVHSMEGDAWgBSO4YesT9H2
i8rHX5XYbqQK2FjAKzAKBggqhkjOPQQDAgNIADBFAiEAxT8Sgu4N2Dkz8KQo3LRV
YgVkcjmVNM1ZmJx40EDSJxMCIB97EK/SYOV/3MtgB2DvNvQwoY0dqCSVReiD7NfP
9G0l
-----END CERTIFICATE-----
)";
constexpr const char* kChainLeaf = R"(-----BEGIN CERTIFICATE-----
MIIByzCCAXKgAwIBAgIUILRdicasWSJRSP/gTzKMaIMzZ1UwCgYIKoZIzj0EAwIw
KDEmMCQGA1UEAwwddmVsdG8gY2hhaW4gdGVzdCBpbnRlcm1lZGlhdGUwIBcNMjYx
MjE4MDUwNDE2WhgPMjEyNjExMjQwNTA0MTZaMBUxEzARBgNVBAMMCmNoYWluLnRl
c3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQSqunSfAI+WYsX7m/k6j4zShmk
yEqIwjrLGEcF17C8fIJTUrvUDadLvS2ezcROqb8vrRTOwEUps8lIXm2WDM+yo4GK
MIGHMAkGA1UdEwQCMAAwDgYDVR0PAQH/BAQDAgeAMBMGA1UdJQQMMAoGCCsGAQUF
BwMBMBUGA1UdEQQOMAyCCmNoYWluLnRlc3QwHQYDVR0OBBYEFAhrKjq3QmLyQWIr
c30LjDOSAWQiMB8GA1UdIwQYMBaAFIwYozmtalPktc4KdpsGPuMCf/S5MAoGCCqG
SM49BAMCA0cAMEQCIFkXhEabDGwx8VqovkwdFUTZEKS77P75sQ6jJFaW0M7TAiAN
Y17KTyMWRT2V3kkW3JnaYtQxfYwZhR95Gj0+1v06Jg==
-----END CERTIFICATE-----
)";
constexpr const char* kChainLeafKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgQOzUVmrpRJBd/rcP
ElctnDKn6z1/PsOL4Xm82Av7Pj2hRANCAAQSqunSfAI+WYsX7m/k6j4zShmkyEqI
wjrLGEcF17C8fIJTUrvUDadLvS2ezcROqb8vrRTOwEUps8lIXm2WDM+y
-----END PRIVATE KEY-----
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

// One certificate in one of the local machine's stores (ROOT, CA,
// Disallowed) for the life of the object. Each change goes through a store
// handle of its own, closed at once: Wine writes a store's changes when its
// last handle goes. The registry store itself: under Wine the system store
// "ROOT" is a view from which a deletion does not reach the registry.
class MachineCert {
 public:
  MachineCert(const wchar_t* storeName, const char* pem) : store_(storeName), pem_(pem) {
    HCERTSTORE store = open();
    PCCERT_CONTEXT added = store ? addTo(store, pem) : nullptr;
    added_ = added != nullptr;
    if (added) ::CertFreeCertificateContext(added);
    if (store) ::CertCloseStore(store, 0);
  }
  ~MachineCert() {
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
  MachineCert(const MachineCert&) = delete;
  MachineCert& operator=(const MachineCert&) = delete;

  bool added() const { return added_; }

 private:
  HCERTSTORE open() const {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store_);
  }

  const wchar_t* store_;
  const char* pem_;
  bool added_ = false;
};

TEST(TlsTrust, NewOpenSslContextsTrustTheMachineRoots) {
  MachineCert ca(L"ROOT", kCa);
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

TEST(TlsTrust, WhichOpenSslErrorsWindowsIsAskedAbout) {
  const std::pair<int, bool> cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, true},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, true},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, true},
      // What Windows would not see otherwise: nothing to ask it.
      {X509_V_OK, false},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false},
      {X509_V_ERR_CERT_HAS_EXPIRED, false},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, false},
      {X509_V_ERR_HOSTNAME_MISMATCH, false},
      {X509_V_ERR_INVALID_PURPOSE, false},
      {X509_V_ERR_CERT_REJECTED, false},
  };
  for (const auto& [error, asked] : cases) {
    EXPECT_EQ(windowsMayCompleteChain(error), asked) << X509_verify_cert_error_string(error);
  }
}

TEST(TlsTrust, WhatWindowsAnswerMeans) {
  constexpr int missing = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  struct Case {
    const char* what;
    DWORD chainStatus;
    DWORD policyError;
    bool disallowed;
    int result;
  };
  const Case cases[] = {
      {"accepted", 0, 0, false, X509_V_OK},
      {"revocation not asked for", CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, 0, false,
       X509_V_OK},
      {"validity periods that do not nest", CERT_TRUST_IS_NOT_TIME_NESTED, 0, false, X509_V_OK},
      {"unknown root", CERT_TRUST_IS_UNTRUSTED_ROOT, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), false, missing},
      {"no chain", CERT_TRUST_IS_PARTIAL_CHAIN, static_cast<DWORD>(CERT_E_CHAINING), false, missing},
      {"other name", 0, static_cast<DWORD>(CERT_E_CN_NO_MATCH), false, missing},
      {"expired", CERT_TRUST_IS_NOT_TIME_VALID, static_cast<DWORD>(CERT_E_EXPIRED), false, missing},
      {"chain status alone", CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, false, missing},
      {"wrong usage", CERT_TRUST_IS_NOT_VALID_FOR_USAGE, static_cast<DWORD>(CERT_E_WRONG_USAGE), false, missing},
      {"in Disallowed, else accepted", 0, 0, true, X509_V_ERR_CERT_REJECTED},
      {"distrusted by Windows", CERT_TRUST_IS_EXPLICIT_DISTRUST, static_cast<DWORD>(CRYPT_E_SECURITY_SETTINGS),
       false, X509_V_ERR_CERT_REJECTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsVerdict(c.chainStatus, c.policyError, c.disallowed, missing), c.result) << c.what;
  }
  EXPECT_EQ(windowsVerdict(0, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN),
            X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
}

struct HandshakeResult {
  bool done = false;
  long verifyResult = -1;
};

// A TLS handshake in memory between a server sending kChainLeaf (with the
// intermediate when asked) and a client context made as the agent's TLS
// clients make theirs, asking for `host`.
HandshakeResult handshake(const char* host, bool sendIntermediate) {
  HandshakeResult out;
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  X509* leaf = parse(kChainLeaf);
  X509* intermediate = parse(kChainIntermediate);
  BIO* keyBio = BIO_new_mem_buf(kChainLeafKey, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (server && client && leaf && intermediate && key && SSL_CTX_use_certificate(server, leaf) == 1 &&
      SSL_CTX_use_PrivateKey(server, key) == 1 && (!sendIntermediate || SSL_CTX_add1_chain_cert(server, intermediate))) {
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL* s = SSL_new(server);
    SSL* c = SSL_new(client);
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(c, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    auto waiting = [](SSL* ssl, int rc) {
      const int e = SSL_get_error(ssl, rc);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    };
    for (int round = 0; round < 20; ++round) {
      const int rc = SSL_do_handshake(c);
      const int rs = SSL_do_handshake(s);
      if (rc == 1 && rs == 1) break;
      if ((rc != 1 && !waiting(c, rc)) || (rs != 1 && !waiting(s, rs))) break;
    }
    out.done = SSL_is_init_finished(c) && SSL_is_init_finished(s);
    out.verifyResult = SSL_get_verify_result(c);
    SSL_free(c);
    SSL_free(s);
  }
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(intermediate);
  X509_free(leaf);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
  return out;
}

// The roots every new context takes, read again now.
void rereadRoots() {
  X509_STORE* fresh = X509_STORE_new();
  addSystemRootCertificates(fresh, std::chrono::seconds(0));
  X509_STORE_free(fresh);
}

// A chain OpenSSL cannot complete from the roots it was given, which Windows
// completes from its own stores (as it would with a root or an intermediate
// it fetches): accepted as Windows accepts it, refused for another name, and
// never through a certificate of the Disallowed store.
TEST(TlsTrust, WindowsCompletesTheChainsOpenSslCannot) {
  MachineCert root(L"ROOT", kChainRoot);
  ASSERT_TRUE(root.added()) << ::GetLastError();
  rereadRoots();
  {
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(tls, nullptr);
    // OpenSSL alone has the root but not the intermediate.
    EXPECT_TRUE(holds(SSL_CTX_get_cert_store(tls), kChainRoot));
    EXPECT_FALSE(verifiesAsServer(SSL_CTX_get_cert_store(tls), kChainLeaf));
    SSL_CTX_free(tls);
  }

  // Nowhere to be found: Windows refuses too, and OpenSSL's error stays.
  HandshakeResult r = handshake("chain.test", false);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  MachineCert intermediate(L"CA", kChainIntermediate);
  ASSERT_TRUE(intermediate.added()) << ::GetLastError();
  r = handshake("chain.test", false);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.verifyResult, X509_V_OK);

  // Windows checks the name it is given.
  r = handshake("other.test", false);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  {
    MachineCert banned(L"Disallowed", kChainIntermediate);
    ASSERT_TRUE(banned.added()) << ::GetLastError();
    r = handshake("chain.test", false);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.verifyResult, X509_V_ERR_CERT_REJECTED);
  }
  r = handshake("chain.test", false);
  EXPECT_TRUE(r.done);
}

// A root in the Disallowed store is not trusted, though it is in ROOT too:
// OpenSSL is not given it and Windows refuses the chain.
TEST(TlsTrust, ARootInDisallowedIsNeverTrusted) {
  MachineCert root(L"ROOT", kChainRoot);
  ASSERT_TRUE(root.added()) << ::GetLastError();
  rereadRoots();
  HandshakeResult r = handshake("chain.test", true);
  ASSERT_TRUE(r.done);  // the whole chain sent: OpenSSL alone completes it

  MachineCert banned(L"Disallowed", kChainRoot);
  ASSERT_TRUE(banned.added()) << ::GetLastError();
  rereadRoots();
  r = handshake("chain.test", true);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.verifyResult, X509_V_ERR_CERT_REJECTED);
  X509_STORE* fresh = X509_STORE_new();
  addSystemRootCertificates(fresh, std::chrono::seconds(0));
  EXPECT_FALSE(holds(fresh, kChainRoot));
  X509_STORE_free(fresh);
}

// Called from OpenSSL inside every TLS client's handshake: a failure there
// refuses the server rather than unwinding through the library.
TEST(TlsTrust, AFailureInTheVerificationRefusesTheServer) {
  MachineCert root(L"ROOT", kChainRoot);
  ASSERT_TRUE(root.added()) << ::GetLastError();
  rereadRoots();
  velto::testing::LogLines log;
  {
    velto::testing::CallbackFault fault("TLS certificate verification");
    EXPECT_FALSE(handshake("chain.test", true).done);
  }
  EXPECT_THAT(log.lines(), ::testing::Contains("TLS certificate verification: caught an exception: injected fault in "
                                               "TLS certificate verification"));
  EXPECT_TRUE(handshake("chain.test", true).done);
}

}  // namespace
}  // namespace velto::platform::win32
