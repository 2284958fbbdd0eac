/*
 * Builds a throwaway P-256 certificate authority at run time and issues server and client
 * certificates from it, all sharing one server key. NewCert fills in the common fields; each
 * issuer then sets the issuer name, adds extensions and signs, and the signing must come last
 * because it covers everything set before it. ServerContext turns a certificate into a TLS server
 * context, and the Write functions put certificates or the key on disk as PEM. WithTestCa makes
 * one authority, directory and CA file per test suite and frees them when the suite ends.
 */
#include "tests/support/test_pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace morvane::test {
namespace {

// Prints OpenSSL's queued errors to stderr before throwing, so the cause of a failed OpenSSL call
// shows in the test output.
[[noreturn]] void Fail(const char* what) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
}

PkeyPtr NewKey() {
    // EVP_PKEY_Q_keygen builds an EC key on the named curve in one call and returns null on
    // failure.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        Fail("key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer and subject certificates, which extensions whose values refer
    // to them need.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        Fail("certificate extension");
    // X509_add_ext stores a copy, so the extension made here is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Validity is relative to now. With Current the range runs from one hour back (-3600 s) to one day
// ahead (86400 s); Expired covers two days back to one day back; NotYetValid covers one to two
// days ahead.
CertPtr NewCert(const std::string& commonName, EVP_PKEY* key, long serial,
                Validity validity = Validity::Current) {
    CertPtr cert(X509_new());
    if (!cert)
        Fail("X509_new");
    // The value is zero-based, so 2 makes an X.509 v3 certificate, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    constexpr long kDay = 24 * 3600;
    long from = -3600;
    long to = kDay;
    if (validity == Validity::Expired) {
        from = -2 * kDay;
        to = -kDay;
    } else if (validity == Validity::NotYetValid) {
        from = kDay;
        to = 2 * kDay;
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

long NextSerial() {
    // Each issued certificate takes the next number from 101 up, which never repeats the CA's
    // serial 1; the counter is atomic, so concurrent issuers never get the same number.
    static std::atomic<long> serial{100};
    return ++serial;
}

}  // namespace

TestPki::TestPki() : m_caKey(NewKey()), m_serverKey(NewKey()) {
    m_caCert = NewCert("MAD Test CA", m_caKey.get(), 1);
    // The CA is self-issued: its issuer name is its own subject name, and it is signed with its
    // own key below.
    X509_set_issuer_name(m_caCert.get(), X509_get_subject_name(m_caCert.get()));
    // Basic constraints CA:TRUE and the keyCertSign usage are what let a verifier accept
    // certificates this CA signs.
    AddExtension(m_caCert.get(), m_caCert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_caCert.get(), m_caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    if (X509_sign(m_caCert.get(), m_caKey.get(), EVP_sha256()) == 0)
        Fail("signing the CA");
}

CertPtr TestPki::IssueClient(const std::string& commonName) const {
    // The client certificate carries the same server key, so WriteKey's file works for client and
    // server alike.
    CertPtr cert = NewCert(commonName, m_serverKey.get(), NextSerial());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(m_caCert.get()));
    AddExtension(cert.get(), m_caCert.get(), NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), m_caCert.get(), NID_ext_key_usage, "clientAuth");
    if (X509_sign(cert.get(), m_caKey.get(), EVP_sha256()) == 0)
        Fail("signing a client certificate");
    return cert;
}

CertPtr TestPki::Issue(const std::string& commonName, const std::string& altNames, bool selfSigned,
                       Validity validity) const {
    CertPtr cert = NewCert(commonName, m_serverKey.get(), NextSerial(), validity);
    // A self-signed certificate names itself as issuer and is signed with the server key;
    // otherwise the CA is the issuer and signs with the CA key.
    X509* issuer = selfSigned ? cert.get() : m_caCert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    // An empty altNames adds no subjectAltName extension, leaving only the common name.
    if (!altNames.empty()) {
        AddExtension(cert.get(), issuer, NID_subject_alt_name, altNames.c_str());
    }
    EVP_PKEY* signer = selfSigned ? m_serverKey.get() : m_caKey.get();
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0)
        Fail("signing a certificate");
    return cert;
}

CtxPtr TestPki::ServerContext(X509* cert, const ServerOptions& options) const {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), m_serverKey.get()) != 1) {
        Fail("server context");
    }
    // A version of 0 leaves that bound at OpenSSL's default; only nonzero values are set, and a
    // rejected value fails.
    if ((options.minVersion != 0 &&
         SSL_CTX_set_min_proto_version(ctx.get(), options.minVersion) != 1) ||
        (options.maxVersion != 0 &&
         SSL_CTX_set_max_proto_version(ctx.get(), options.maxVersion) != 1)) {
        Fail("server protocol versions");
    }
    if (options.requireClientCert) {
        // With client certificates required, the CA goes into this context's trust store, and a
        // peer without a certificate is refused during the handshake.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
        if (X509_STORE_add_cert(store, m_caCert.get()) != 1)
            Fail("server trust store");
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Sessions by ID and by ticket, both kept by this context.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    static const unsigned char kSessionContext[] = "mad-test-server";
    // sizeof counts the string's terminating NUL, so one is subtracted to pass only the visible
    // bytes.
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
    return ctx;
}

std::string TestPki::WriteCaFile(const std::filesystem::path& dir) const {
    const std::string path = (dir / "test-ca.pem").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        Fail("writing the CA file");
    // The file is closed before the result is checked, so a failed write does not leave the handle
    // open.
    const int ok = PEM_write_X509(file, m_caCert.get());
    std::fclose(file);
    if (ok != 1)
        Fail("writing the CA file");
    return path;
}

std::string TestPki::WriteCert(X509* cert, const std::filesystem::path& dir,
                               const std::string& name) {
    const std::string path = (dir / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        Fail("writing a certificate file");
    const int ok = PEM_write_X509(file, cert);
    std::fclose(file);
    if (ok != 1)
        Fail("writing a certificate file");
    return path;
}

std::string TestPki::WriteKey(const std::filesystem::path& dir, const std::string& name) const {
    const std::string path = (dir / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        Fail("writing a key file");
    const int ok =
        PEM_write_PrivateKey(file, m_serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    if (ok != 1)
        Fail("writing a key file");
    return path;
}

std::string TestPki::Sha256Hex(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1)
        Fail("certificate digest");
    std::string hex;
    char pair[3];
    // Each digest byte becomes two lower-case hex digits; `pair` holds both plus the NUL that
    // snprintf writes, so a 32-byte SHA-256 gives 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

TestPki* WithTestCa::pki = nullptr;
TempDir* WithTestCa::dir = nullptr;
std::string* WithTestCa::caFile = nullptr;

void WithTestCa::SetUpTestSuite() {
    // The authority must exist before the CA file can be written into the new directory.
    pki = new TestPki();
    dir = new TempDir();
    caFile = new std::string(pki->WriteCaFile(dir->Path()));
}

void WithTestCa::TearDownTestSuite() {
    // caFile and pki are freed in any order, but the directory's removal deletes the CA file
    // written inside it; the pointers are reset to null so a later suite starts clean.
    delete caFile;
    delete dir;
    delete pki;
    caFile = nullptr;
    dir = nullptr;
    pki = nullptr;
}

}  // namespace morvane::test
