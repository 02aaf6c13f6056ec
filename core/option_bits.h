#pragma once
// Option bits named by their letters: bit n belongs to the n-th option letter
// of the getopt string, as parse_command_options numbers them.
#include <cstdint>

// Not constexpr: reaching it makes the option_bit call fail to compile.
void option_letter_not_in_option_string();

consteval uint32_t option_bit(const char* option_string, char letter) {
    const char* p = option_string;
    if (*p == '+' || *p == '-') ++p;
    for (unsigned n = 0; *p; ++n) {
        if (*p == letter) {
            if (n >= 32) option_letter_not_in_option_string();
            return uint32_t{1} << n;
        }
        ++p;
        while (*p == ':') ++p;
    }
    option_letter_not_in_option_string();
    return 0;
}
