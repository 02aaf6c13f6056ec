// The option flags, their scanner (command line and `set`) and $-.
#include "shell/options.h"

#include <cstring>

#include "shell/common.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "shell/var.h"

// Keeps the shell's options as one byte each and turns option words into changes of those bytes.
// The scanner writes flags directly while it walks the words, so flags set before an illegal
// option stay set. Side effects wait for apply_option_changes, which set_builtin runs after the
// scan. The enum, the table and the flag array share one index.
char option_flags[shell_option_count];
void (*interactive_changed_hook)(bool on);
void (*monitor_changed_hook)(bool on);

// Rows must stand in the order of shell_option, because a row found by letter or name is used as
// the flag's index: xtrace is row 7 here and 7 in the enum.
const shell_option_entry shell_option_table[shell_option_count] = {
    {'e', "errexit"},   {'f', "noglob"},  {'I', "ignoreeof"}, {'i', "interactive"},
    {'m', "monitor"},   {'n', "noexec"},  {'s', "stdin"},     {'x', "xtrace"},
    {'v', "verbose"},   {'C', "noclobber"}, {'a', "allexport"}, {'b', "notify"},
    {'u', "nounset"},   {0, "vi"},
};

namespace {

void show_option_settings() {
    out_format("Current option settings\n");
    for (int i = 0; i < shell_option_count; ++i) {
        out_format("%-16s%s\n", shell_option_table[i].name, option_on(shell_option(i)) ? "on" : "off");
    }
}

void set_long_option(const char* name, char value) {
    for (int i = 0; i < shell_option_count; ++i) {
        if (strcmp(shell_option_table[i].name, name) == 0) {
            option_flags[i] = value;
            return;
        }
    }
    shell_error("illegal option -o %s", name);
}

void set_letter_option(char letter, char value) {
    for (int i = 0; i < shell_option_count; ++i) {
        if (shell_option_table[i].letter == letter) {
            option_flags[i] = value;
            return;
        }
    }
    shell_error("illegal option -%c", letter);
}

}  // namespace

char** scan_shell_options(char** args, bool from_command_line, shell_option_scan* scan) {
    if (from_command_line && scan != nullptr) scan->command_string = false;
    while (*args != nullptr && (**args == '-' || **args == '+')) {
        const char* word = *args++;
        char value = word[0] == '-' ? 1 : 0;
        // A bare "-" or "--" ends the options, while a lone "+" has no letters to scan and is just
        // skipped.
        if (value == 1 && (word[1] == '\0' || (word[1] == '-' && word[2] == '\0'))) {
            if (!from_command_line) {
                if (word[1] == '\0') {
                    option_flags[opt_xtrace] = 0;
                    option_flags[opt_verbose] = 0;
                } else if (*args == nullptr) {
                    // set_builtin replaces the parameters only when an operand remains, so "set
                    // --" with nothing behind it has to clear them here.
                    static char* none[] = {nullptr};
                    set_positional(none);
                }
            }
            break;
        }
        for (const char* p = word + 1; *p != '\0'; ++p) {
            char c = *p;
            if (c == 'c' && from_command_line) {
                if (scan != nullptr) scan->command_string = true;
            } else if (c == 'o') {
                if (*args == nullptr) {
                    show_option_settings();
                } else {
                    // The name is the next whole word, so "-eo noglob" sets errexit and then takes
                    // "noglob" from args.
                    set_long_option(*args++, value);
                }
            } else if (c == 'l' && from_command_line) {
                if (scan != nullptr) scan->login = true;
            } else if (c == '-' && from_command_line && value == 1 && p == word + 1 &&
                       strcmp(p + 1, "login") == 0) {
                if (scan != nullptr) scan->login = true;
                break;
            } else {
                set_letter_option(c, value);
            }
        }
    }
    return args;
}

void apply_option_changes() {
    if (interactive_changed_hook != nullptr) interactive_changed_hook(option_on(opt_interactive));
    if (monitor_changed_hook != nullptr) monitor_changed_hook(option_on(opt_monitor));
    option_flags[opt_vi] = 0;
}

// With errexit (row 0) and xtrace (row 7) on, the result is "xe". A flag of 2 counts as off.
char* option_letters(char* buffer) {
    char* out = buffer;
    for (int i = shell_option_count - 1; i >= 0; --i) {
        if (shell_option_table[i].letter != 0 && option_on(shell_option(i))) {
            *out++ = shell_option_table[i].letter;
        }
    }
    *out = '\0';
    return buffer;
}

int set_builtin(int argc, char** argv) {
    if (argc < 2) {
        show_variables("", 0, var_unset);
        return 0;
    }
    interrupt_depth_guard restore_depth;
    interrupts_off();
    char** operands = scan_shell_options(argv + 1, false, nullptr);
    // Must follow the scan, so that the hooks see the final flags.
    apply_option_changes();
    // "set -- a b" and "set a b" replace the parameters; "set -e" keeps them.
    if (*operands != nullptr) set_positional(operands);
    interrupts_on();
    return 0;
}
