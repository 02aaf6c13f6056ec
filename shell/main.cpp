// The shell's entry: start-up, the top-level handler, the exit path.
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include "core/applets.h"
#include "shell/alias.h"
#include "shell/errors.h"
#include "shell/eval.h"
#include "shell/exec.h"
#include "shell/heap_text.h"
#include "shell/input.h"
#include "shell/jobs.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/parser.h"
#include "shell/redir.h"
#include "shell/trap.h"
#include "shell/utilities.h"
#include "shell/var.h"

// Takes the shell from start-up to exit. sh_main initialises the subsystems and then calls
// run_stages in a loop; run_stages does not return, so another turn begins only after
// handle_top_exception has dealt with a shell_exception and chosen to go on. startup_stage carries
// the position between turns: it is advanced before a later stage's work starts, so a stage that
// failed is not run again. check_mail stands apart and keeps only the mail times and
// mail_paths_changed between calls.
int subshell_level;
int startup_pid;
bool login_shell;
const char* command_string;
bool mail_paths_changed;

namespace {

// Where start-up has got to; after an error an interactive shell goes on
// with the next stage.
enum : int {
    stage_command_line = 0,
    stage_system_profile = 1,
    stage_user_profile = 2,
    stage_env_file = 3,
    stage_commands = 4,
};
int startup_stage;
// 0 until the first call of apply_interactive, then 1 for off and 2 for on, so the first call gets
// past the equality test even with false.
int interactive_level;
bool banner_shown;
stack_mark main_mark;

// Mail files and their last modification times.
constexpr int max_mail_files = 10;
time_t mail_times[max_mail_files];

void apply_interactive(bool on) {
    if (on + 1 == interactive_level) return;
    interactive_level = on + 1;
    set_signal_action(SIGINT);
    set_signal_action(SIGQUIT);
    set_signal_action(SIGTERM);
    if (on && !banner_shown) {
        banner_shown = true;
        out_format("\n\n%s built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n\n",
                   banner);
        fflush(stdout);
    }
}

void read_profile(const char* path) {
    if (push_file(path, push_file_new_source | push_file_missing_ok) < 0) return;
    int stop = command_loop(false);
    // An exception out of command_loop skips this pop; handle_top_exception makes up for it with
    // pop_all_sources.
    pop_source();
    if (stop) exit_shell();
}

void read_user_profile() {
    const char* home = variable_value("HOME");
    if (!home || !*home) return;
    // Each put may move the string, so only the returned pointer is carried on. With HOME=/root
    // the text is 14 bytes plus the terminator, and finish_string claims 16.
    char* out = string_start();
    out = put_string(home, out);
    out = put_string("/.profile", out);
    out = put_string_char('\0', out);
    read_profile(finish_string(out));
}

// The command line: options, the -c string or the script, $0 and the
// positional parameters.
void process_command_line(char** argv) {
    shell_name = argv[0];
    // 2 stands for not yet decided: the tests below replace it by a default, which they could not
    // do if it started as a plain 0.
    for (char& flag : option_flags) flag = 2;
    shell_option_scan scan = {};
    char** operands = scan_shell_options(argv + 1, true, &scan);
    if (!*operands) {
        if (scan.command_string) shell_error("%s requires an argument", "-c");
        option_flags[opt_stdin] = 1;
    }
    if (option_flags[opt_interactive] == 2 && option_flags[opt_stdin] == 1 && isatty(0) &&
        isatty(1))
        option_flags[opt_interactive] = 1;
    // Follows the interactive default, which must be settled first; if both are still 2 here, the
    // loop below turns both off.
    if (option_flags[opt_monitor] == 2) option_flags[opt_monitor] = option_flags[opt_interactive];
    for (char& flag : option_flags)
        if (flag == 2) flag = 0;
    // For -c 'echo hi' name a b, command_string becomes echo hi, shell_name becomes name, and a
    // and b are left as the two positional parameters.
    if (scan.command_string) {
        command_string = *operands++;
        if (*operands) {
            shell_name = *operands++;
            command_name = shell_name;
        }
    } else if (!option_on(opt_stdin)) {
        const char* script = *operands++;
        push_file(script, 0);
        shell_name = script;
        command_name = script;
    }
    int count = 0;
    while (operands[count]) ++count;
    positional.count = count;
    positional.values = operands;
    positional.heap_owned = false;
    positional.getopts_index = 1;
    positional.getopts_offset = -1;
    apply_option_changes();
    login_shell = argv[0][0] == '-' || scan.login;
}

// The stages from where start-up has got to, then the exit path.
[[noreturn]] void run_stages(char** argv) {
    if (startup_stage == stage_command_line) {
        process_command_line(argv);
        if (login_shell) {
            startup_stage = stage_system_profile;
            read_profile("/etc/profile");
        }
    }
    if (startup_stage < stage_user_profile) {
        startup_stage = stage_user_profile;
        if (login_shell) read_user_profile();
    }
    if (startup_stage < stage_env_file) {
        startup_stage = stage_env_file;
        const char* env = variable_value("ENV");
        if (option_on(opt_interactive) && env && *env) read_profile(env);
    }
    // With -c alone this is false and the shell ends after the string; with -c and -s the string
    // runs first and standard input is read next.
    bool read_commands = option_on(opt_stdin) || !command_string;
    if (startup_stage < stage_commands) {
        startup_stage = stage_commands;
        // Without commands to read afterwards, the string's last command
        // may replace the shell.
        if (command_string) evaluate_string(command_string, 0, read_commands ? 0 : eval_exit);
    }
    if (read_commands) command_loop(true);
    exit_shell();
}

// After an exception reached the top: reset, then exit or go on.
void handle_top_exception(exception_kind kind) {
    skip_state = 0;
    loop_depth = 0;
    pop_all_sources();
    left_in_line = 0;
    left_in_buffer = 0;
    reset_parser_state();
    restore_all_redirections(false);
    if (kind == exc_error) exit_status = 2;
    if (kind == exc_exit || startup_stage == stage_command_line ||
        !option_on(opt_interactive) || subshell_level > 0)
        exit_shell();
    if (kind == exc_interrupt) err_string("\n");
    // Popping drops everything allocated since the mark and also unlinks the mark, so it has to be
    // set again for the next error.
    pop_stack_mark(&main_mark);
    set_stack_mark(&main_mark);
    force_interrupts_on();
}

void release_shell_state() {
    free_traps();
    free_all_jobs();
    free_command_table();
    remove_all_aliases();
    release_variables();
    free_directory_state();
    release_input();
    free_stack_blocks();
}

}  // namespace

void check_mail() {
    const char* paths = variable_value("MAILPATH");
    if (!paths) paths = variable_value("MAIL");
    if (!paths) return;
    stack_mark_scope mark;
    int index = 0;
    for (const char* p = paths; *p && index < max_mail_files;) {
        const char* end = strchrnul(p, ':');
        const char* percent = static_cast<const char*>(memchr(p, '%', end - p));
        const char* name_end = percent ? percent : end;
        if (name_end != p) {
            char* name = stack_strndup(p, name_end - p);
            struct stat st;
            time_t& remembered = mail_times[index++];
            if (stat(name, &st) != 0) {
                remembered = 0;
            } else {
                // Slots go by position in the list, so just after a change they hold times of
                // other files and that pass only records. A missing file is remembered as 0, so it
                // is announced once it appears.
                if (!mail_paths_changed && st.st_mtime != remembered) {
                    fflush(stdout);
                    if (percent)
                        fprintf(stderr, "%.*s\n", static_cast<int>(end - percent - 1), percent + 1);
                    else
                        fputs("you have mail\n", stderr);
                    fflush(stderr);
                }
                remembered = st.st_mtime;
            }
        }
        p = *end ? end + 1 : end;
    }
    mail_paths_changed = false;
}

void exit_shell() {
    // Saved before the trap action runs, since its commands may change exit_status; only an
    // exc_exit from the action replaces it.
    int status = exit_status;
    try {
        if (char* action = take_exit_trap()) {
            heap_text_guard release(action);
            evaluate_string(action, 0);
        }
        flush_all_output();
    } catch (const shell_exception& e) {
        if (e.kind == exc_exit) status = exit_status;
    }
    set_job_control(false);
    if (subshell_level > 0) _exit(status);
    release_shell_state();
    exit(status);
}

int sh_main(int, char** argv) {
    mail_changed_hook = [](const char*) { mail_paths_changed = true; };
    interactive_changed_hook = apply_interactive;
    startup_pid = getpid();
    // An ignored SIGCHLD is inherited across exec and would make the system discard children's
    // statuses before they can be waited for.
    signal(SIGCHLD, SIG_DFL);
    init_variables(geteuid() == 0);
    import_environment(environ);
    init_current_directory();
    init_signals();
    init_jobs();
    // Set after the initialisers, so stack memory they took lies below the mark and survives the
    // pop in handle_top_exception.
    set_stack_mark(&main_mark);
    for (;;) {
        try {
            run_stages(argv);
        } catch (const shell_exception& e) {
            handle_top_exception(e.kind);
        }
    }
}
