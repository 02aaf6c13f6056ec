// TLS client adapter over OpenSSL 3.
#include "transfer/tls.h"

#include "core/checked.h"
#include "core/messages.h"

#if KESTRIX_HAVE_TLS
#include <arpa/inet.h>
#include <cerrno>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Owns both OpenSSL objects but not the socket, which tls_close leaves open.
struct tls_session {
    SSL_CTX* context;
    SSL* ssl;
};

namespace {

// The library is opened at the first TLS connection, not linked: mapping
// and relocating it costs every applet's start-up about ten times what the
// applet itself runs, and only wget speaks TLS.
#define TLS_LIBRARY_CALLS(X)                                                            \
    X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify) \
    X(SSL_CTX_set_default_verify_paths) X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_fd)  \
    X(SSL_get0_param) X(SSL_connect) X(SSL_read) X(SSL_write) X(SSL_get_error)           \
    X(SSL_get_verify_result) X(X509_VERIFY_PARAM_set_hostflags)                           \
    X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc)                       \
    X(X509_verify_cert_error_string) X(ERR_peek_last_error) X(ERR_reason_error_string)

struct tls_library {
#define TLS_LIBRARY_SLOT(name) decltype(&::name) name;
    TLS_LIBRARY_CALLS(TLS_LIBRARY_SLOT)
#undef TLS_LIBRARY_SLOT
};

// Two steps are needed: # alone would put the macro's name, not its value, into the file name.
#define TLS_LIBRARY_TEXT(x) #x
#define TLS_LIBRARY_VERSION(x) TLS_LIBRARY_TEXT(x)
constexpr const char tls_library_file[] = "libssl.so." TLS_LIBRARY_VERSION(OPENSSL_SHLIB_VERSION);

tls_library ssl_calls;

// Opens the library once; its absence is a failure to make the context.
const tls_library& tls_calls() {
    static bool loaded;
    if (loaded) return ssl_calls;
    void* handle = dlopen(tls_library_file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) fatal_message("ssl obj: %s", dlerror());
// dlsym also searches the libraries that libssl depends on, so the X509 and ERR functions of
// libcrypto are found through the same handle. One missing symbol is fatal.
#define TLS_LIBRARY_LOOKUP(name)                                                       \
    ssl_calls.name = reinterpret_cast<decltype(ssl_calls.name)>(dlsym(handle, #name)); \
    if (!ssl_calls.name) fatal_message("ssl obj: %s", dlerror());
    TLS_LIBRARY_CALLS(TLS_LIBRARY_LOOKUP)
#undef TLS_LIBRARY_LOOKUP
    loaded = true;
    return ssl_calls;
}

// Reports the most specific cause: a certificate verdict first, then the queued OpenSSL error,
// then errno. ssl is null where no handshake has been tried and there is no verdict to ask for.
[[noreturn]] void tls_failure(const char* what, SSL* ssl) {
    const tls_library& lib = tls_calls();
    long verify = ssl ? lib.SSL_get_verify_result(ssl) : X509_V_OK;
    unsigned long code = lib.ERR_peek_last_error();
    if (verify != X509_V_OK)
        fatal_message("%s: %s", what, lib.X509_verify_cert_error_string(verify));
    // Not every error code has a reason text.
    const char* reason = code ? lib.ERR_reason_error_string(code) : nullptr;
    if (reason) fatal_message("%s: %s", what, reason);
    fatal_errno("%s", what);
}

}  // namespace

// Runs the handshake on a connected fd and returns a session only once it has succeeded; failures
// end the program. It also fills ssl_calls, which tls_read, tls_write and tls_close use without
// opening the library themselves.
tls_session* tls_connect(int fd, int protocol_set, const char* host) {
    const tls_library& lib = tls_calls();
    SSL_CTX* context = lib.SSL_CTX_new(lib.TLS_client_method());
    if (!context) tls_failure("ssl obj", nullptr);
    lib.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // A maximum of 0 means no upper limit, so protocol_set 0 gives exactly TLS 1.2 and other
    // values give 1.2 or newer.
    lib.SSL_CTX_ctrl(context, SSL_CTRL_SET_MAX_PROTO_VERSION, protocol_set == 0 ? TLS1_2_VERSION : 0, nullptr);
    // With SSL_VERIFY_PEER a bad chain or a wrong host makes SSL_connect itself fail, so the
    // expected host has to be in param before that call.
    lib.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    lib.SSL_CTX_set_default_verify_paths(context);
    SSL* ssl = lib.SSL_new(context);
    if (!ssl) tls_failure("ssl obj", nullptr);
    lib.SSL_set_fd(ssl, fd);

    unsigned char probe[16];
    bool is_address = inet_pton(AF_INET, host, probe) == 1 || inet_pton(AF_INET6, host, probe) == 1;
    X509_VERIFY_PARAM* param = lib.SSL_get0_param(ssl);
    lib.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses and names are matched against different certificate entries. Server name
    // indication goes out for names only, as it does not allow literal addresses.
    if (is_address) {
        if (lib.X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) tls_failure("ssl obj", nullptr);
    } else {
        if (lib.X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) tls_failure("ssl obj", nullptr);
        lib.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host));
    }
    if (lib.SSL_connect(ssl) <= 0) tls_failure("ssl connect", ssl);
    auto* session = static_cast<tls_session*>(checked_alloc(sizeof(tls_session)));
    *session = {context, ssl};
    return session;
}

// Sends everything or returns -1, even if earlier pieces went out. SSL_write takes an int length,
// hence pieces of at most 1 GiB.
ssize_t tls_write(tls_session* session, const void* bytes, size_t length) {
    auto* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < length) {
        size_t step = length - done > 1u << 30 ? 1u << 30 : length - done;
        int n = ssl_calls.SSL_write(session->ssl, p + done, static_cast<int>(step));
        if (n <= 0) return -1;
        done += n;
    }
    return done;
}

ssize_t tls_read(tls_session* session, void* bytes, size_t length) {
    int n = ssl_calls.SSL_read(session->ssl, bytes, static_cast<int>(length > 1u << 30 ? 1u << 30 : length));
    if (n > 0) return n;
    int error = ssl_calls.SSL_get_error(session->ssl, n);
    // The peer ended the TLS stream with a close notice, which is a normal end of data; a
    // connection cut without one gives -1 instead.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // Only a failed system call leaves a meaningful error number.
    if (error != SSL_ERROR_SYSCALL) errno = 0;
    return -1;
}

void tls_close(tls_session* session) {
    if (!session) return;
    ssl_calls.SSL_free(session->ssl);
    ssl_calls.SSL_CTX_free(session->context);
    free(session);
}

#else

struct tls_session {};

// Ends the program before a session exists, so the three functions below only have to satisfy the
// linker.
tls_session* tls_connect(int, int, const char*) { fatal_message("https is not supported in this build"); }
ssize_t tls_write(tls_session*, const void*, size_t) { return -1; }
ssize_t tls_read(tls_session*, void*, size_t) { return -1; }
void tls_close(tls_session*) {}

#endif
