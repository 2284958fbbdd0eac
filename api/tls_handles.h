// Owning handles for OpenSSL objects.
#pragma once

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace morvane {

// Each deleter hands its pointer to the matching OpenSSL free function, so each unique_ptr alias
// below releases its object once, when it is reset or goes out of scope.
struct SslCtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct SslSessionFree {
    void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); }
};
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
// Strings that OpenSSL allocates go back through OPENSSL_free, not delete or free, hence a deleter
// of their own.
struct OpensslStringFree {
    void operator()(char* p) const noexcept { OPENSSL_free(p); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using OpensslString = std::unique_ptr<char, OpensslStringFree>;

}  // namespace morvane
