#pragma once
// Option bits named from the option string itself: bit n belongs to the n-th
// option letter, as parse_command_options numbers them, so a reordered string
// cannot shift a bit and a letter missing from the string does not compile.
//     constexpr char cp_option_string[] = "pdRf";
//     constexpr auto opt_R = option_bit(cp_option_string, 'R');
#include <cstdint>

namespace option_bits_detail {
// Not constexpr: reaching a call ends the constant evaluation with an error
// that names the fault.
void option_letter_not_in_string();
void option_letter_beyond_32nd();
}  // namespace option_bits_detail

consteval uint32_t option_bit(const char* option_string, char letter) {
    const char* p = option_string;
    if (*p == '+' || *p == '-') ++p;
    for (int n = 0; *p; ++p) {
        if (*p == ':') continue;
        if (*p == letter) {
            if (n >= 32) option_bits_detail::option_letter_beyond_32nd();
            return uint32_t{1} << n;
        }
        ++n;
    }
    option_bits_detail::option_letter_not_in_string();
    return 0;
}

// The bits of several letters at once: option_bits(cp_option_string, "rR").
consteval uint32_t option_bits(const char* option_string, const char* letters) {
    uint32_t mask = 0;
    for (; *letters; ++letters) mask |= option_bit(option_string, *letters);
    return mask;
}
