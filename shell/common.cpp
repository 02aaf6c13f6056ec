// Number parsing, the builtins' option scanner, open-error texts.
#include "shell/common.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include "shell/errors.h"

// Parses numbers and names for the builtins and scans their options one letter at a time. The
// scanner keeps its position in shared globals, so start_builtin_options must run before the first
// next_builtin_option, and only one scan can be active. When the scan returns 0, builtin_arguments
// points at the first operand.
char** builtin_arguments;
const char* builtin_option_argument;
namespace {
const char* option_word;   // rest of the option word being scanned, or null
}

bool is_decimal_number(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

int parse_shell_number(const char* text) {
    if (is_decimal_number(text)) {
        long long value = 0;
        const char* p = text;
        while (*p && value <= INT_MAX) value = value * 10 + (*p++ - '0');
        if (value <= INT_MAX) return static_cast<int>(value);
    }
    shell_error("Illegal number: %s", text);
}

const char* end_of_name(const char* text) {
    if (!is_name_start(static_cast<unsigned char>(*text))) return text;
    const char* p = text + 1;
    while (is_name_char(static_cast<unsigned char>(*p))) ++p;
    return p;
}

bool is_valid_name(const char* text) {
    const char* end = end_of_name(text);
    // The first test rejects "" and "1x", where no name starts; the second rejects "a=b", where
    // the name ends early.
    return end != text && *end == '\0';
}

void start_builtin_options(char** first_argument) {
    builtin_arguments = first_argument;
    builtin_option_argument = nullptr;
    // Drops any letters left over from a scan that was abandoned midway.
    option_word = nullptr;
}

// With letters "n:", both "-n5" and "-n 5" return 'n' and set the argument to "5". With "ab", the
// word "-ab" takes two calls, and option_word keeps the place between them.
int next_builtin_option(const char* option_letters) {
    if (!option_word || !*option_word) {
        const char* arg = *builtin_arguments;
        if (!arg || arg[0] != '-' || arg[1] == '\0') return 0;
        ++builtin_arguments;
        if (arg[1] == '-' && arg[2] == '\0') return 0;
        option_word = arg + 1;
    }
    char letter = *option_word++;
    const char* spec = option_letters;
    while (*spec && *spec != letter) {
        ++spec;
        // Skips the colon so that it is not matched as an option letter itself.
        if (*spec == ':') ++spec;
    }
    if (!*spec) shell_error("illegal option -%c", letter);
    if (spec[1] == ':') {
        if (*option_word) {
            builtin_option_argument = option_word;
        } else if (*builtin_arguments) {
            builtin_option_argument = *builtin_arguments++;
        } else {
            shell_error("no arg for -%c option", letter);
        }
        // The argument used up the rest of the word, so the next call must start on a new one.
        option_word = nullptr;
    }
    return letter;
}

const char* open_error_text(int error_number, const char* text) {
    if (error_number == ENOENT || error_number == ENOTDIR) return text;
    return strerror(error_number);
}
