#pragma once
// Evaluation of command trees, functions, and the builtins that steer it.
#include "shell/nodes.h"

// Flags passed down the tree.
enum : int {
    eval_exit = 1,     // the process ends after this command (forked child, last -c command)
    eval_tested = 2,   // the status is being tested: errexit does not apply
};

// skip_state values.
enum : int {
    skip_break = 1,
    skip_continue = 2,
    skip_function_return = 4,
    skip_file_return = 8,
    skip_all = 16,     // errexit: stop everything
};

extern int exit_status;
extern int skip_state;
extern int skip_count;
extern int loop_depth;
extern int function_depth;

// Runs a tree and sets exit_status; with eval_exit it never returns.
void evaluate(node* n, int flags);
// Parses and runs a whole string; returns the skip_state bits kept by mask.
// With eval_exit in flags the text's last command may end the process.
int evaluate_string(const char* text, int skip_mask, int flags = 0);
// Runs commands from the current input source until its end (or a skip);
// returns skip_all when errexit stopped it.  top: the shell's main loop.
int command_loop(bool top);

// A function body: one heap block, the count, then the copied tree.
struct stored_function {
    int reference_count;   // 0: held by the command table alone
    node* body;
};
stored_function* store_function(const node* body);   // count 0
void hold_function(stored_function* function);
void release_function(stored_function* function);    // frees below 0
void define_function(const char* name, node* body);
// Runs a function with argv[1..] as its parameters; rethrows its exception.
void call_function(stored_function* function, int argc, char** argv, int flags);

// The running shell.
extern int subshell_level;          // 0 in the shell the applet started
extern int startup_pid;             // $$
extern bool login_shell;
extern const char* command_string;  // the text of -c, or null
[[noreturn]] void exit_shell();     // runs the EXIT trap, ends the process
// Before an interactive prompt: "you have mail" for MAIL/MAILPATH changes.
void check_mail();
extern bool mail_paths_changed;   // set by the MAIL and MAILPATH hooks

// Builtins of evaluation.
int eval_builtin(int argc, char** argv);
int dot_builtin(int argc, char** argv);      // "." and "source"
int exit_builtin(int argc, char** argv);
int return_builtin(int argc, char** argv);
int break_builtin(int argc, char** argv);    // "break" and "continue"
int true_builtin(int argc, char** argv);     // ":" and "true"
int false_builtin(int argc, char** argv);
