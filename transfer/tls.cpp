// TLS client adapter over OpenSSL 3.
#include "transfer/tls.h"

#include "core/messages.h"

#if KESTRIX_HAVE_TLS
#include <arpa/inet.h>
#include <cerrno>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

struct tls_session {
    SSL_CTX* context;
    SSL* ssl;
};

namespace {

[[noreturn]] void tls_failure(const char* what, SSL* ssl) {
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    unsigned long code = ERR_peek_last_error();
    if (verify != X509_V_OK)
        fatal_message("%s: %s", what, X509_verify_cert_error_string(verify));
    // Not every error code has a reason text.
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    if (reason) fatal_message("%s: %s", what, reason);
    fatal_errno("%s", what);
}

}  // namespace

tls_session* tls_connect(int fd, int protocol_set, const char* host) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) tls_failure("ssl obj", nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, protocol_set == 0 ? TLS1_2_VERSION : 0);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    SSL* ssl = SSL_new(context);
    if (!ssl) tls_failure("ssl obj", nullptr);
    SSL_set_fd(ssl, fd);

    unsigned char probe[16];
    bool is_address = inet_pton(AF_INET, host, probe) == 1 || inet_pton(AF_INET6, host, probe) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_address) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) tls_failure("ssl obj", nullptr);
    } else {
        if (X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) tls_failure("ssl obj", nullptr);
        SSL_set_tlsext_host_name(ssl, host);
    }
    if (SSL_connect(ssl) <= 0) tls_failure("ssl connect", ssl);
    auto* session = static_cast<tls_session*>(checked_alloc(sizeof(tls_session)));
    *session = {context, ssl};
    return session;
}

ssize_t tls_write(tls_session* session, const void* bytes, size_t length) {
    auto* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < length) {
        size_t step = length - done > 1u << 30 ? 1u << 30 : length - done;
        int n = SSL_write(session->ssl, p + done, static_cast<int>(step));
        if (n <= 0) return -1;
        done += n;
    }
    return done;
}

ssize_t tls_read(tls_session* session, void* bytes, size_t length) {
    int n = SSL_read(session->ssl, bytes, static_cast<int>(length > 1u << 30 ? 1u << 30 : length));
    if (n > 0) return n;
    int error = SSL_get_error(session->ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // Only a failed system call leaves a meaningful error number.
    if (error != SSL_ERROR_SYSCALL) errno = 0;
    return -1;
}

void tls_close(tls_session* session) {
    if (!session) return;
    SSL_free(session->ssl);
    SSL_CTX_free(session->context);
    free(session);
}

#else

struct tls_session {};

tls_session* tls_connect(int, int, const char*) { fatal_message("https is not supported in this build"); }
ssize_t tls_write(tls_session*, const void*, size_t) { return -1; }
ssize_t tls_read(tls_session*, void*, size_t) { return -1; }
void tls_close(tls_session*) {}

#endif
