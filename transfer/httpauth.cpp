// Answers to WWW-Authenticate challenges: Basic and Digest (RFC 2617, with
// MD5, md5-sess, qop auth and auth-int).
#include <sys/random.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/checked.h"
#include "core/messages.h"
#include "transfer/http.h"
#include "transfer/md5.h"

namespace {

// Turns a server's authentication challenge into the text of an Authorization value.
// build_authorization picks the scheme from the challenge's first word: Basic encodes the
// credentials directly, while Digest parses the parameters into a digest_challenge, draws a client
// nonce, and hashes both with the request's method and path. digest_authorization takes the nonce
// as an argument, so the same inputs give the same value. Parsed fields are heap copies that live
// until free_digest_challenge; the finished value is a separate allocation handed to the caller.
// Malformed challenges and oversized values go to fatal_message rather than an error return.
constexpr size_t authorization_limit = 511;   // characters of the value
constexpr size_t digest_name_limit = 32;
constexpr size_t digest_value_limit = 128;
// Indexed by http_method, so the order must follow that enum's values: 0 PUT, 1 GET, 2 POST.
const char* const method_words[] = {"PUT", "GET", "POST"};
// Parallel to digest_field: entry i names the parameter kept in value[i], so both lists must
// change together.
const char* const digest_names[digest_field_count] = {
    "realm", "nonce", "qop", "username", "uri", "cnonce", "nc", "response", "algorithm", "opaque"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Stops at the terminator too, since NUL is not a blank; callers test for the end afterwards.
const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

char* basic_authorization(const http_target* target) {
    char credentials[256];
    int length = snprintf(credentials, sizeof credentials, "%s:%s", target->user, target->password);
    // A longer pair would be cut and sent as wrong credentials.
    if (length < 0 || static_cast<size_t>(length) >= sizeof credentials) fatal_message("buffer overflow");
    // The largest accepted pair, 255 characters, encodes to 340, so with the 6-character prefix it
    // fits the buffer.
    char* value = static_cast<char*>(checked_alloc(authorization_limit + 1));
    strcpy(value, "Basic ");
    base64_encode(credentials, length, value + 6);
    return value;
}

void store_digest_field(digest_challenge* out, const char* name, const char* value) {
    for (int i = 0; i < digest_field_count; ++i) {
        size_t n = strlen(digest_names[i]);
        // A name matches when it begins with a table word, in either case. The first value for a
        // field is kept and later duplicates are ignored; names matching no entry are dropped.
        if (!out->value[i] && strncasecmp(name, digest_names[i], n) == 0) {
            out->value[i] = checked_strdup(value);
            return;
        }
    }
}

// Whether a comma-separated qop list holds `token`.
bool qop_list_has(const char* list, const char* token) {
    size_t n = strlen(token);
    for (const char* p = list;;) {
        p = skip_blanks(p);
        const char* end = p;
        while (*end && *end != ',') ++end;
        const char* last = end;
        while (last > p && is_blank(last[-1])) --last;
        // Comparing lengths first keeps "auth" from matching the start of "auth-int". In
        // "auth-int, auth" the first item has 8 characters against 4 and is passed over; the
        // second matches.
        if (static_cast<size_t>(last - p) == n && strncasecmp(p, token, n) == 0) return true;
        if (!*end) return false;
        p = end + 1;
    }
}

// The qop answered: "auth" whenever it is offered, else "auth-int", else
// the text as received.
const char* chosen_qop(const char* offered) {
    if (!offered || !*offered) return nullptr;
    // Preferring "auth" also means the entity hash callback is not called when both are offered.
    if (qop_list_has(offered, "auth")) return "auth";
    if (qop_list_has(offered, "auth-int")) return "auth-int";
    return offered;
}

void md5_text(md5_context* c, const char* text) { md5_update(c, text, strlen(text)); }

// MD5 of the texts joined with colons.
void md5_of(unsigned char digest[16], const char* const* parts) {
    md5_context c;
    md5_starts(&c);
    // The list ends at the first null pointer, so no real part may be null. An empty string still
    // counts and keeps its colon.
    for (int i = 0; parts[i]; ++i) {
        if (i) md5_text(&c, ":");
        md5_text(&c, parts[i]);
    }
    md5_finish(&c, digest);
}

void md5_hex_of(char out[33], const char* const* parts) {
    unsigned char digest[16];
    md5_of(digest, parts);
    make_hex(out, digest);
}

void make_client_nonce(char out[33]) {
    unsigned char random_bytes[16];
    size_t have = 0;
    // getrandom may return fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    while (have < sizeof random_bytes) {
        ssize_t n = getrandom(random_bytes + have, sizeof random_bytes - have, 0);
        if (n < 0) fatal_errno("getrandom");
        have += n;
    }
    make_hex(out, random_bytes);
}

}  // namespace

void base64_encode(const void* bytes, size_t length, char* out) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto* in = static_cast<const unsigned char*>(bytes);
    for (; length >= 3; in += 3, length -= 3) {
        uint32_t group = in[0] << 16 | in[1] << 8 | in[2];
        // Shifts of 18, 12, 6 and 0 take the four 6-bit groups from the top down.
        for (int i = 0; i < 4; ++i) *out++ = alphabet[(group >> (18 - 6 * i)) & 63];
    }
    if (length) {
        // One or two bytes remain, and the missing low bits are zero. The single byte "M" (77)
        // gives indexes 19 and 16, hence "TQ=="; "Ma" gives "TWE=".
        uint32_t group = in[0] << 16 | (length == 2 ? in[1] << 8 : 0);
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = length == 2 ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

// Overwrites `out` without freeing it, so a reused struct must go through free_digest_challenge
// first.
void parse_digest_challenge(const char* text, digest_challenge* out) {
    *out = {};
    char name[digest_name_limit + 1];
    char value[digest_value_limit + 1];
    const char* p = text;
    while (*p) {
        p = skip_blanks(p);
        // Reached when only blanks follow the previous parameter or its comma: another name is
        // required there.
        if (!*p) fatal_message("syntax error");
        size_t n = 0;
        while (*p && *p != '=' && !is_blank(*p) && n < digest_name_limit) name[n++] = *p++;
        name[n] = '\0';
        if (!*p) fatal_message(n == digest_name_limit ? "parse auth header error" : "syntax error");
        if (*p == '=') ++p;
        p = skip_blanks(p);
        if (!*p) fatal_message("syntax error");
        size_t v = 0;
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') {
                // A value holds at most 127 characters; one more is fatal rather than cut. Inside
                // quotes, commas and blanks are part of the value.
                if (v == digest_value_limit - 1) fatal_message("parse auth header error");
                value[v++] = *p++;
            }
            if (*p == '"') ++p;
            p = skip_blanks(p);
        } else {
            while (*p && *p != ',' && !is_blank(*p)) {
                if (v == digest_value_limit - 1) fatal_message("parse auth header error");
                value[v++] = *p++;
            }
        }
        value[v] = '\0';
        if (*p == ',') ++p;
        store_digest_field(out, name, value);
    }
    // Later code compares and prints the algorithm without a null check. The default is a heap
    // copy so that free_digest_challenge can treat it like the others.
    if (!out->value[df_algorithm]) out->value[df_algorithm] = checked_strdup("MD5");
    if (!out->value[df_realm] || !out->value[df_nonce]) fatal_message("lack fields");
}

void free_digest_challenge(digest_challenge* challenge) {
    for (char*& v : challenge->value) {
        free(v);
        // Cleared pointers make a second call harmless.
        v = nullptr;
    }
}

char* digest_authorization(const digest_challenge* challenge, const char* user,
                           const char* password, const char* method, const char* uri,
                           const char* client_nonce, entity_hash_source entity_hash) {
    const char* realm = challenge->value[df_realm];
    const char* nonce = challenge->value[df_nonce];
    const char* algorithm = challenge->value[df_algorithm];
    const char* opaque = challenge->value[df_opaque];
    const char* qop = chosen_qop(challenge->value[df_qop]);
    // Sent as text and hashed in the same form; no count is kept between calls, so each answer
    // states a first use.
    const char* nonce_count = "00000001";

    char ha1[33], ha2[33], response[33];
    unsigned char first[16];
    {
        const char* parts[] = {user, realm, password, nullptr};
        md5_of(first, parts);
    }
    if (strcasecmp(algorithm, "md5-sess") == 0) {
        // The session key hashes the first digest as its 16 raw bytes.
        md5_context c;
        md5_starts(&c);
        md5_update(&c, first, sizeof first);
        md5_text(&c, ":");
        md5_text(&c, nonce);
        md5_text(&c, ":");
        md5_text(&c, client_nonce);
        unsigned char digest[16];
        md5_finish(&c, digest);
        make_hex(ha1, digest);
    } else {
        make_hex(ha1, first);
    }
    // With auth-int the second hash also covers the body, binding the answer to the content sent.
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        char body_hash[33];
        if (entity_hash) {
            entity_hash(body_hash);
        } else {
            // No body: the hash of the empty string takes its place.
            const char* parts[] = {"", nullptr};
            md5_hex_of(body_hash, parts);
        }
        const char* parts[] = {method, uri, body_hash, nullptr};
        md5_hex_of(ha2, parts);
    } else {
        const char* parts[] = {method, uri, nullptr};
        md5_hex_of(ha2, parts);
    }
    if (qop) {
        // The qop, count and client nonce hashed here must be the very texts sent in the header,
        // or the server computes a different response.
        const char* parts[] = {ha1, nonce, nonce_count, client_nonce, qop, ha2, nullptr};
        md5_hex_of(response, parts);
    } else {
        // Without qop the older form applies, and the header carries neither count nor client
        // nonce.
        const char* parts[] = {ha1, nonce, ha2, nullptr};
        md5_hex_of(response, parts);
    }

    char* value = static_cast<char*>(checked_alloc(authorization_limit + 1));
    size_t used = 0;
    bool overflow = false;
    // Appends at `used`; after the first overflow further calls do nothing, so one test at the end
    // suffices.
    auto add = [&](const char* fmt, auto... args) {
        if (overflow) return;
        int n = snprintf(value + used, authorization_limit + 1 - used, fmt, args...);
        // 511 characters still fit beside the terminator: with 500 used, a piece of 11 is accepted
        // and one of 12 is not.
        if (n < 0 || used + n > authorization_limit) overflow = true;
        else used += n;
    };
    add("%s %s=\"%s\", %s=\"%s\", %s=\"%s\", %s=\"%s\", ", "Digest", "username", user, "realm",
        realm, "nonce", nonce, "uri", uri);
    if (qop) add("%s=%s, %s=\"%s\", %s=\"%s\", ", "nc", nonce_count, "cnonce", client_nonce, "qop", qop);
    add("%s=\"%s\", ", "algorithm", algorithm);
    if (opaque) add("%s=\"%s\", ", "opaque", opaque);
    add("%s=\"%s\"", "response", response);
    // A cut value would be a broken header: refuse it instead.
    if (overflow) fatal_message("buffer overflow");
    return value;
}

char* build_authorization(const char* challenge, const http_target* target, http_method method,
                          entity_hash_source entity_hash) {
    if (strncasecmp(challenge, "Basic", 5) == 0) return basic_authorization(target);
    if (strncasecmp(challenge, "Digest", 6) != 0) fatal_message("no response from server");
    digest_challenge parsed;
    parse_digest_challenge(challenge + 6, &parsed);
    char client_nonce[33];
    make_client_nonce(client_nonce);
    char* value = digest_authorization(&parsed, target->user, target->password,
                                       method_words[method], target->path, client_nonce,
                                       entity_hash);
    // The value was formatted into its own buffer, so the parsed fields can go now.
    free_digest_challenge(&parsed);
    return value;
}
