// Checked decimal numbers and the errno-reporting conversions.
#include "core/numbers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/messages.h"

namespace {

// The cast matters: isalnum is undefined for negative char values.
bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

// The common checked parser; a value above `width_max` counts as overflow
// ("invalid number"), one outside min..max as out of range.
unsigned long long parse_bounded(const char* text, int base, unsigned long long min,
                                 unsigned long long max, unsigned long long width_max) {
    // A successful parse leaves the caller's errno as it was; the failing branches do not return.
    int saved_errno = errno;
    unsigned char first = static_cast<unsigned char>(text[0]);
    // strtoull would skip leading space and accept a sign, turning "-1" into a huge value, so
    // these are refused first.
    if (first == '-' || first == '+' || isspace(first) || first == '\0')
        fatal_message("invalid number '%s'", text);
    char* end;
    errno = 0;
    unsigned long long value = strtoull(text, &end, base);
    // Width is tested before range: for parse_u16, "4294967296" is an invalid number, while
    // "70000" is reported as outside 0..65535.
    if (errno != 0 || end == text || *end != '\0' || value > width_max)
        fatal_message("invalid number '%s'", text);
    if (value < min || value > max)
        fatal_message("number %s is not in %llu..%llu range", text, min, max);
    errno = saved_errno;
    return value;
}

// Runs the platform's conversion and applies the common checks; the
// result is all ones with ERANGE on any failure.
template <typename Convert>
unsigned long long checked_conversion(const char* text, char** end_out, bool allow_minus,
                                      Convert convert, unsigned long long& all_ones) {
    char* end = const_cast<char*>(text);
    // Set before the first check, so a text refused there leaves the caller's end pointer at its
    // start.
    if (end_out) *end_out = end;
    if (!is_alnum(text[0]) && !(allow_minus && text[0] == '-')) {
        errno = ERANGE;
        return all_ones;
    }
    errno = 0;
    bool out_of_width = false;
    unsigned long long value = convert(text, &end, out_of_width);
    if (end_out) *end_out = end;
    // A letter or digit right after the number is a failure: in base 10 "12x" gives ERANGE,
    // whereas "12:5" gives 12 with EINVAL and the end pointer at the colon.
    if (errno != 0 || out_of_width || end == text || end[-1] == '-' || is_alnum(*end)) {
        errno = ERANGE;
        return all_ones;
    }
    // errno stays 0 when the whole text was used, which is how callers recognise full success.
    if (*end != '\0') errno = EINVAL;
    return value;
}

}  // namespace

uint32_t parse_decimal_range(const char* text, uint32_t min, uint32_t max) {
    return static_cast<uint32_t>(parse_bounded(text, 10, min, max, UINT32_MAX));
}

uint32_t parse_unsigned(const char* text) { return parse_decimal_range(text, 0, UINT32_MAX); }

uint16_t parse_u16(const char* text) {
    return static_cast<uint16_t>(parse_decimal_range(text, 0, UINT16_MAX));
}

// "2147483648" fits 32 unsigned bits, so it is reported as out of range, not as invalid; the bound
// keeps the cast from going negative.
int parse_nonneg_int(const char* text) {
    return static_cast<int>(parse_decimal_range(text, 0, INT32_MAX));
}

uint32_t text_to_unsigned(const char* text, char** end_out, int base) {
    unsigned long long all_ones = UINT32_MAX;
    return static_cast<uint32_t>(checked_conversion(
        text, end_out, false,
        [base](const char* t, char** e, bool& wide) {
            unsigned long long v = strtoull(t, e, base);
            // The 64-bit conversion accepts 4294967296 without an error, so the 32-bit limit has
            // to be tested here.
            wide = v > UINT32_MAX;
            return v;
        },
        all_ones));
}

int32_t text_to_signed(const char* text, char** end_out, int base) {
    // All ones narrows to -1 in the 32-bit result, so errno must be consulted to tell a failure
    // from a real "-1".
    unsigned long long all_ones = static_cast<unsigned long long>(-1LL);
    return static_cast<int32_t>(checked_conversion(
        text, end_out, true,
        [base](const char* t, char** e, bool& wide) {
            long long v = strtoll(t, e, base);
            wide = v < INT32_MIN || v > INT32_MAX;
            // A negative value travels as its unsigned image and narrows back unchanged: -5
            // returns as -5.
            return static_cast<unsigned long long>(v);
        },
        all_ones));
}
