// A throwaway certificate authority made at run time, the server certificates it signs,
// and a test suite that trusts it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/tls_handles.h"
#include "tests/support/temp_dir.h"

namespace morvane::test {

// OpenSSL handles: the program's own (api/tls_handles.h), and the key the program never
// holds.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = X509Ptr;
using CtxPtr = SslCtxPtr;

// When a certificate is valid.
enum class Validity {
    Current,      // from an hour ago to a day from now
    Expired,      // ended a day ago
    NotYetValid,  // starts in a day
};

// How a test TLS server deals with its clients.
struct ServerOptions {
    bool requireClientCert = false;  // asks for a certificate from this CA and refuses without
    int minVersion = 0;              // TLS1_2_VERSION, TLS1_3_VERSION; 0 for OpenSSL's default
    int maxVersion = 0;
};

// A certificate authority for one test run, and server certificates it signs.
class TestPki {
  public:
    TestPki();  // the CA: "/CN=MAD Test CA"
    // A server certificate with the given common name and subjectAltName entries such
    // as "DNS:localhost" or "IP:127.0.0.1", signed by this CA (or self-signed).
    CertPtr Issue(const std::string& commonName, const std::string& altNames,
                  bool selfSigned = false, Validity validity = Validity::Current) const;
    // A client certificate (clientAuth) signed by this CA, for the same key.
    CertPtr IssueClient(const std::string& commonName) const;
    // A TLS server context that presents `cert` with the server key. It keeps the
    // sessions it makes, so a client may resume them (ConnectionSeen::resumed).
    CtxPtr ServerContext(X509* cert, const ServerOptions& options = {}) const;
    // Writes the CA certificate as PEM; returns the file's path.
    std::string WriteCaFile(const std::filesystem::path& dir) const;
    // Writes `cert`, or the key every issued certificate has, as PEM under `name`;
    // returns the file's path.
    static std::string WriteCert(X509* cert, const std::filesystem::path& dir,
                                 const std::string& name);
    std::string WriteKey(const std::filesystem::path& dir, const std::string& name) const;
    // The SHA-256 of the certificate's DER as 64 lower-case hex digits.
    static std::string Sha256Hex(X509* cert);

  private:
    PkeyPtr m_caKey;
    CertPtr m_caCert;
    PkeyPtr m_serverKey;
};

// A test suite with a certificate authority made for it, its certificate written to a
// file that a TlsClient can trust.
class WithTestCa : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static TestPki* pki;
    static TempDir* dir;
    static std::string* caFile;
};

}  // namespace morvane::test
