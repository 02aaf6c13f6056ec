#pragma once
// The HTTP client's request target and the authorization it answers
// challenges with.
#include <cstddef>
#include <cstdint>

struct http_target {
    char* host;             // Host header: the operand, "[v6]", or a redirect URL's host
    char* path;             // request path as sent
    char* user;             // null: none
    char* password;         // null: none
    const char* local_file;
    uint16_t port;          // host order
    uint8_t scheme_is_http; // 1 "http://", 0 "https://"
};

enum http_method { method_put = 0, method_get = 1, method_post = 2 };

// Hexadecimal MD5 of the request body, asked for only when a challenge
// demands qop auth-int.  Null: the request has no body.
using entity_hash_source = void (*)(char out[33]);

// The Authorization value answering `challenge` (a WWW-Authenticate value):
// Basic or Digest.  Every fault ends the program with the status in force.
char* build_authorization(const char* challenge, const http_target* target, http_method method,
                          entity_hash_source entity_hash);

// RFC 4648 Base64 of `length` bytes; `out` takes 4 * ceil(length / 3) + 1.
void base64_encode(const void* bytes, size_t length, char* out);

// The recognised parameters of a Digest challenge, in matching order.
enum digest_field { df_realm, df_nonce, df_qop, df_username, df_uri, df_cnonce, df_nc,
                    df_response, df_algorithm, df_opaque, digest_field_count };
struct digest_challenge {
    char* value[digest_field_count];   // null: not given
};

// Parses the text after the word "Digest"; syntax faults are fatal.
void parse_digest_challenge(const char* text, digest_challenge* out);
void free_digest_challenge(digest_challenge* challenge);
// The Digest header value for a parsed challenge and a given client nonce.
char* digest_authorization(const digest_challenge* challenge, const char* user,
                           const char* password, const char* method, const char* uri,
                           const char* client_nonce, entity_hash_source entity_hash);
