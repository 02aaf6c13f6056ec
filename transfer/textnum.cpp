/*
 * Turns whole strings into 64-bit integers, refusing malformed or oversized text without touching
 * the caller's value.
 */
#include "transfer/textnum.h"

bool parse_decimal_text(const char* text, int64_t* value) {
    if (!text || !*text) return false;
    uint64_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned digit = *p - '0';
        // Tested before multiplying, so n cannot overflow: after 922337203685477580 a 7 still
        // fits, an 8 does not.
        if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = static_cast<int64_t>(n);
    return true;
}

bool parse_signed_text(const char* text, int64_t* value) {
    if (text && *text == '-') {
        if (!parse_decimal_text(text + 1, value)) return false;
        *value = -*value;
        return true;
    }
    return parse_decimal_text(text, value);
}
