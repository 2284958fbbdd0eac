// HTTPS for the report server: the certificate and key it presents, and one TLS session
// per connection run over memory buffers, so the event loop keeps reading and writing the
// socket itself and the report reader sees the same bytes as over plain TCP.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace morvane {

class TlsServerCredentials {
  public:
    // Loads a PEM certificate chain and its private key; none (with `error` saying why,
    // in OpenSSL's words) when either cannot be read or they do not belong together. A key
    // protected by a pass phrase is refused: nobody is there to type it.
    static std::shared_ptr<const TlsServerCredentials> Load(const std::string& certFile,
                                                            const std::string& keyFile,
                                                            std::string& error);
    SSL_CTX* Context() const { return m_context.get(); }

  private:
    explicit TlsServerCredentials(SSL_CTX* context) : m_context(context, &SSL_CTX_free) {}
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_context;
};

class TlsServerSession {
  public:
    explicit TlsServerSession(std::shared_ptr<const TlsServerCredentials> credentials);

    // Takes bytes read from the socket; appends the plain text they carried to `plain`.
    // False when the session has failed (a broken handshake, a bad record): `Error` says
    // why. Whatever the session wants sent meanwhile waits in TakeOutput.
    bool Feed(std::string_view received, std::string& plain);
    // Encrypts `plain` for sending (through TakeOutput). False when the session has failed.
    bool Write(std::string_view plain);
    // Queues the close_notify alert.
    void Close();
    // The bytes to write to the socket, in order; empties the queue.
    std::string TakeOutput();

    bool HandshakeDone() const;
    // The sender sent close_notify: it sends nothing more.
    bool PeerClosed() const { return m_peerClosed; }
    const std::string& Error() const { return m_error; }

  private:
    bool Failed(int result);

    std::shared_ptr<const TlsServerCredentials> m_credentials;
    std::unique_ptr<SSL, decltype(&SSL_free)> m_ssl;
    BIO* m_in = nullptr;         // owned by m_ssl
    BIO* m_out = nullptr;        // owned by m_ssl
    std::string m_pendingPlain;  // written before the handshake finished
    std::string m_error;
    bool m_peerClosed = false;
};

}  // namespace morvane
