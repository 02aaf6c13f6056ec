#pragma once
// The shell's option flags (set -e, set -o noglob, ...) and the scanner of
// option words shared by the command line and `set`.
#include <cstdint>

enum shell_option : uint8_t {
    opt_errexit,
    opt_noglob,
    opt_ignoreeof,
    opt_interactive,
    opt_monitor,
    opt_noexec,
    opt_stdin,
    opt_xtrace,
    opt_verbose,
    opt_noclobber,
    opt_allexport,
    opt_notify,
    opt_nounset,
    opt_vi,
    shell_option_count
};

// One byte per option: 1 on, 0 off; 2 "not given" while the command line is
// read at start-up (the start-up code then decides, e.g. interactive).
extern char option_flags[shell_option_count];
inline bool option_on(shell_option o) { return option_flags[o] == 1; }

struct shell_option_entry {
    char letter;        // 0 for the letterless vi option
    const char* name;
};
extern const shell_option_entry shell_option_table[shell_option_count];

// What the command-line letters other than options asked for.
struct shell_option_scan {
    bool command_string;   // -c
    bool login;            // -l or --login
};

// Consumes option words from args (on the command line also c, l and
// --login) and returns the first operand.  Raises "illegal option -%c" and
// "illegal option -o %s"; "-o"/"+o" without a name prints the settings.
char** scan_shell_options(char** args, bool from_command_line, shell_option_scan* scan);

// After a change: interactive mode and job control follow their flags, vi
// goes back off.  The start-up and job code register what to run.
void apply_option_changes();
extern void (*interactive_changed_hook)(bool on);
extern void (*monitor_changed_hook)(bool on);

// The letters of the options that are on, for $- (last table entry first).
// Writes at most shell_option_count letters and a NUL.
char* option_letters(char* buffer);

// `set`.
int set_builtin(int argc, char** argv);
