#pragma once
// The small TLS client adapter of the transfer clients.  Built on OpenSSL
// when KESTRIX_HAVE_TLS; otherwise every call reports that this build has
// no TLS.
//
// Protocol sets (the `protocol_set` argument, 0 for -a 3, else 1):
//   0  TLS 1.2 only, for servers that fail to negotiate TLS 1.3
//   1  TLS 1.2 and TLS 1.3
// Older protocol versions are never offered.  The server certificate must
// verify against the platform's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR point it elsewhere) and name `host` (a DNS name, or an IP
// address checked against the certificate's IP entries); SNI carries the
// DNS name.
#include <sys/types.h>
#include <cstddef>

struct tls_session;

// Handshake on the connected descriptor; failures are fatal ("ssl obj",
// "ssl connect").
tls_session* tls_connect(int fd, int protocol_set, const char* host);
// Sends every byte; -1 on failure.
ssize_t tls_write(tls_session* session, const void* bytes, size_t length);
// Bytes read; 0 at the peer's orderly close; -1 on failure (also a close
// without the closing alert, which may be a cut-off stream).
ssize_t tls_read(tls_session* session, void* bytes, size_t length);
void tls_close(tls_session* session);
