// Server texts for messages and request lines.
#include "transfer/server_text.h"

#include <cstring>

#include "core/checked.h"

// size must be at least 1, because the NUL is stored even when nothing is copied; with size 4,
// "hello" becomes "hel".
char* printable_text(const char* text, char* buffer, size_t size) {
    size_t n = 0;
    for (; text[n] && text[n] != '\r' && text[n] != '\n' && n + 1 < size; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        buffer[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    buffer[n] = '\0';
    return buffer;
}

namespace {

bool needs_encoding(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

}  // namespace

// Counts first and allocates once: each encoded byte grows from one to three, so "a b" needs 3 + 2
// + 1 bytes for "a%20b" and its NUL. The caller owns the result.
char* request_target_text(const char* text) {
    size_t extra = 0;
    for (const char* p = text; *p; ++p)
        if (needs_encoding(static_cast<unsigned char>(*p))) extra += 2;
    char* out = static_cast<char*>(checked_alloc(strlen(text) + extra + 1));
    static const char hex[] = "0123456789ABCDEF";
    char* q = out;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_encoding(c)) {
            *q++ = static_cast<char>(c);
            continue;
        }
        *q++ = '%';
        *q++ = hex[c >> 4];
        *q++ = hex[c & 15];
    }
    *q = '\0';
    return out;
}
