#pragma once
// The option language: a getopt option string plus an optional rule string
// give back a 32-bit mask, bit n for the n-th option letter (name the bits
// with option_bit from core/option_bits.h).
#include <cstdint>

struct string_list {
    string_list* next;
    char* text;          // not copied
};
void append_to_list(string_list** head, char* text);
void prepend_to_list(string_list** head, char* text);

extern uint32_t last_option_mask;

// `rules` (null: none) holds operand counts, implied, excluded and required
// options, counters and lists.  Slots follow: a char** (or string_list** for
// list options) for each letter taking an argument, in option-string order,
// then an int* for each counted option, in rule-string order.  An unknown
// option or a missing argument is reported as "applet: invalid option -- 'z'"
// (or "option requires an argument"); any violation prints the usage and
// ends the run through the fatal path.
uint32_t parse_command_options(char** argv, const char* option_string, const char* rules, ...);
