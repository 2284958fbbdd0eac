/*
 * Runs server-side TLS for one connection over OpenSSL memory BIOs. Load builds one SSL_CTX from a
 * PEM chain and key, and each TlsServerSession makes its own SSL from it, in accept state. The
 * caller pushes socket bytes through Feed, which drives the handshake and then decrypts records
 * into plain text. Write encrypts, or holds text in m_pendingPlain until Feed finishes the
 * handshake and sends it. Every record OpenSSL produces, handshake replies and alerts included,
 * lands in the output BIO, so TakeOutput is called after Feed, Write and Close to get the bytes
 * for the socket.
 */
#include "server/tls_server.h"

#include <openssl/err.h>

#include <climits>

namespace morvane {

namespace {

// OpenSSL's error queue of this thread as one line, emptied.
std::string OpensslErrors() {
    std::string text;
    // Pops codes until ERR_get_error returns zero, so the thread's queue is empty afterwards and a
    // later call reports only newer errors. ERR_error_string_n cuts each message to the 256-byte
    // buffer.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

}  // namespace

std::shared_ptr<const TlsServerCredentials> TlsServerCredentials::Load(const std::string& certFile,
                                                                       const std::string& keyFile,
                                                                       std::string& error) {
    // Cleared first so an error left over from earlier work on this thread is not blamed on this
    // load.
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) {
        error = OpensslErrors();
        return nullptr;
    }
    // Wrapped at once so each early return below frees the context.
    std::shared_ptr<TlsServerCredentials> credentials(new TlsServerCredentials(raw));
    // PBXs push with TLS 1.2; 1.3 is taken too.
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    // OpenSSL would ask for a pass phrase on the terminal, from the event loop's thread.
    SSL_CTX_set_default_passwd_cb(raw, [](char*, int, int, void*) { return 0; });
    if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1) {
        error = "the certificate " + certFile + " cannot be used (" + OpensslErrors() + ")";
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "the key " + keyFile + " cannot be used (" + OpensslErrors() +
                "; a key protected by a pass phrase cannot be used)";
        return nullptr;
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
        error = "the key " + keyFile + " does not belong to the certificate " + certFile;
        // The message is built here without OpenSSL's reason, so the queue is emptied to keep that
        // reason out of a later OpensslErrors.
        ERR_clear_error();
        return nullptr;
    }
    return credentials;
}

TlsServerSession::TlsServerSession(std::shared_ptr<const TlsServerCredentials> credentials)
    : m_credentials(std::move(credentials)), m_ssl(SSL_new(m_credentials->Context()), &SSL_free) {
    if (!m_ssl) {
        m_error = OpensslErrors();
        return;
    }
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        m_in = m_out = nullptr;
        m_ssl.reset();
        m_error = "no memory for the TLS session";
        return;
    }
    SSL_set_bio(m_ssl.get(), m_in, m_out);  // the session owns both from here
    SSL_set_accept_state(m_ssl.get());
}

bool TlsServerSession::Failed(int result) {
    // WANT_READ and WANT_WRITE mean the memory BIO ran dry or output is waiting, not that the
    // session failed.
    const int code = SSL_get_error(m_ssl.get(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return false;
    if (code == SSL_ERROR_ZERO_RETURN) {
        m_peerClosed = true;
        m_error = "the sender closed the TLS session";
    } else {
        const std::string why = OpensslErrors();
        m_error = why.empty() ? "TLS failed" : why;
    }
    return true;
}

bool TlsServerSession::Feed(std::string_view received, std::string& plain) {
    if (!m_ssl)
        return false;
    while (!received.empty()) {
        // BIO_write takes an int length, so a larger view goes in parts; a result of zero or less
        // is reported as lack of memory.
        const int put =
            BIO_write(m_in, received.data(),
                      static_cast<int>(std::min<std::size_t>(received.size(), INT_MAX)));
        if (put <= 0) {
            m_error = "no memory for the TLS session";
            return false;
        }
        received.remove_prefix(static_cast<std::size_t>(put));
    }
    // Until the handshake completes, received bytes feed SSL_do_handshake. A WANT_READ result ends
    // this call as a success, and the session waits for more bytes.
    if (!SSL_is_init_finished(m_ssl.get())) {
        ERR_clear_error();
        const int done = SSL_do_handshake(m_ssl.get());
        if (done != 1) {
            if (Failed(done))
                return false;
            return true;  // more handshake bytes to come
        }
        if (!m_pendingPlain.empty()) {
            // Text written during the handshake is sent now. clear() is needed because a
            // moved-from string is left valid but unspecified.
            const std::string pending = std::move(m_pendingPlain);
            m_pendingPlain.clear();
            if (!Write(pending))
                return false;
        }
    }
    // 16384 bytes is the largest plain-text TLS record, so each SSL_read can return a whole
    // record.
    char buffer[16384];
    for (;;) {
        ERR_clear_error();
        const int got = SSL_read(m_ssl.get(), buffer, sizeof buffer);
        if (got > 0) {
            plain.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // A close_notify returns true, so plain text gathered before it is still used; PeerClosed
        // then reports it.
        if (Failed(got))
            return SSL_get_error(m_ssl.get(), got) == SSL_ERROR_ZERO_RETURN;
        return true;
    }
}

bool TlsServerSession::Write(std::string_view plain) {
    if (!m_ssl)
        return false;
    if (!SSL_is_init_finished(m_ssl.get())) {
        // Nothing can be encrypted before the handshake, so the text waits for Feed.
        m_pendingPlain.append(plain);
        return true;
    }
    while (!plain.empty()) {
        ERR_clear_error();
        const int put = SSL_write(m_ssl.get(), plain.data(),
                                  static_cast<int>(std::min<std::size_t>(plain.size(), INT_MAX)));
        if (put <= 0) {
            Failed(put);
            return false;
        }
        plain.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

void TlsServerSession::Close() {
    // close_notify is queued only after a finished handshake. Errors are cleared on both sides of
    // SSL_shutdown so they do not show up in a later OpensslErrors.
    if (m_ssl && SSL_is_init_finished(m_ssl.get())) {
        ERR_clear_error();
        SSL_shutdown(m_ssl.get());
        ERR_clear_error();
    }
}

std::string TlsServerSession::TakeOutput() {
    std::string out;
    if (!m_out)
        return out;
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the bytes are copied before BIO_reset empties
    // it.
    const long size = BIO_get_mem_data(m_out, &data);
    if (size > 0)
        out.assign(data, static_cast<std::size_t>(size));
    (void)BIO_reset(m_out);
    return out;
}

bool TlsServerSession::HandshakeDone() const {
    return m_ssl && SSL_is_init_finished(m_ssl.get());
}

}  // namespace morvane
