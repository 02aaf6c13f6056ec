#pragma once
// The option language: a getopt option string plus an optional rule string
// (option_rules) give back a 32-bit mask, bit n for the n-th option letter.
#include <cstdint>

struct string_list {
    string_list* next;
    char* text;          // not copied
};
void append_to_list(string_list** head, char* text);
void prepend_to_list(string_list** head, char* text);

extern const char* option_rules;     // set by the applet just before the call
extern uint32_t last_option_mask;

// Slots follow the option string: a char** (or string_list** for list
// options) for each letter taking an argument, in option-string order, then
// an int* for each counted option, in rule-string order.  Any violation
// prints the usage and exits 1.
uint32_t parse_command_options(char** argv, const char* option_string, ...);
