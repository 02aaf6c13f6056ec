// Small text routines.
#include "core/text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Helpers for formatting, copying, scanning and matching NUL-terminated text. They do not call
// each other, and only the decimal conversion keeps state: one static buffer, sized for the
// longest long long and shared by its callers. Nothing here allocates, so returned pointers lead
// into that buffer or the caller's own text.
const char* decimal_text_static(long long n) {
    static char buffer[sizeof "-9223372036854775808"];
    snprintf(buffer, sizeof buffer, "%lld", n);
    return buffer;
}

void copy_text_bounded(char* dst, const char* src, size_t size) {
    if (size == 0) return;
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

char* skip_whitespace(const char* p) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    return const_cast<char*>(p);
}

char* lowercase_in_place(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

int index_in_string_list(const char* list, const char* text) {
    // An empty entry ends the list, so an empty text is never found and gives -1.
    for (int i = 0; *list; ++i) {
        if (strcmp(list, text) == 0) return i;
        list += strlen(list) + 1;
    }
    return -1;
}

// The cursor stands just past the backslash. An unknown escape returns the backslash itself and
// leaves the cursor where it was.
char parse_backslash_escape(const char** cursor) {
    const char* p = *cursor;
    if (*p == 'x' && isxdigit(static_cast<unsigned char>(p[1]))) {
        unsigned value = 0;
        ++p;
        for (int i = 0; i < 2 && isxdigit(static_cast<unsigned char>(*p)); ++i, ++p)
            value = value * 16 + (isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                          : (tolower(*p) - 'a' + 10));
        *cursor = p;
        return static_cast<char>(value);
    }
    if (*p >= '0' && *p <= '7') {
        unsigned value = 0;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; ++i, ++p) {
            unsigned next = value * 8 + (*p - '0');
            // For octal 400 the value goes 4, then 32, and 256 would not fit a byte, so the result
            // is 32 and the last 0 stays unread.
            if (next > 255) break;
            value = next;
        }
        *cursor = p;
        return static_cast<char>(value);
    }
    static const char letters[] = "abfnrtv\\";
    static const char codes[] = {7, 8, 12, 10, 13, 9, 11, '\\'};
    // strchr would also match the terminating NUL, giving index 8, one past the end of codes.
    if (*p) {
        const char* hit = strchr(letters, *p);
        if (hit) {
            *cursor = p + 1;
            return codes[hit - letters];
        }
    }
    return '\\';
}

const char* ends_with_char(const char* text, char ch) {
    if (!text || !*text) return nullptr;
    const char* last = text + strlen(text) - 1;
    return *last == ch ? last : nullptr;
}
