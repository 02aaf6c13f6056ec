#pragma once
// Small routines that many builtins share.

// A non-empty run of decimal digits, at most INT_MAX; anything else raises
// "Illegal number: %s".
int parse_shell_number(const char* text);
bool is_decimal_number(const char* text);

// Names of variables and functions: "_" or a letter, then letters, digits, "_".
inline bool is_name_start(int c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
// Past the longest name at text (text itself when none starts there).
const char* end_of_name(const char* text);
bool is_valid_name(const char* text);   // the whole text is one name

// The builtins' option scanner.  run_builtin points builtin_arguments at
// argv + 1 before the call; each call returns the next option letter, or 0
// at the end ("-" alone is an operand, "--" is consumed).  Unknown letters
// raise "illegal option -%c", a missing argument "no arg for -%c option".
extern char** builtin_arguments;          // the operands once scanning ends
extern const char* builtin_option_argument;
int next_builtin_option(const char* option_letters);
void start_builtin_options(char** first_argument);

// The text for a failed open or exec: `text` for ENOENT and ENOTDIR,
// otherwise the platform's error string.
const char* open_error_text(int error_number, const char* text);
