#pragma once
// Command search with the command table, running builtins, and replacing
// the shell by a program; the builtins exec, hash, type and command.
#include "shell/builtins.h"

struct stored_function;

enum class command_kind : signed char { none = -1, program = 0, function = 1, builtin = 2 };

struct command_result {
    command_kind kind = command_kind::none;
    int path_index = -1;                  // program: PATH element, -1 for a name with "/"
    const builtin_command* builtin = nullptr;
    stored_function* function = nullptr;
    bool from_table = false;              // the answer was already in the table
};

enum : int {
    search_report = 1,              // write "not found"
    search_check_file = 2,          // a name with "/" must exist
    search_no_functions = 4,
    search_other_path = 8,          // not PATH: the table is neither used nor updated
    search_other_path_builtin = 0x20,
};

// The next candidate of a path list for name (a stack string), advancing
// the cursor (null at the end); path_option is the element's "%" option.
char* next_path_candidate(const char** cursor, const char* name);
extern const char* path_option;

void find_command(const char* name, command_result& result, int flags, const char* path);
// Runs a builtin under a handler: -1, or the kind of the exception that
// ended it.  The status is left in exit_status.
int run_builtin(const builtin_command* entry, int argc, char** argv);
[[noreturn]] void execute_program(char** argv, const char* path, int start);

// Start-up: a PATH taken from the environment may name the builtin position.
void init_command_search();
// The change hook of PATH: forgets what the change makes stale.
void path_changed(const char* new_value);
void forget_path_commands(int first_changed);
// After a directory change: relative PATH answers must be searched again.
void mark_commands_for_rehash();

// Functions live in the command table; setting one releases the one before.
void set_function_entry(const char* name, stored_function* function);
bool remove_function_entry(const char* name);   // false when none
void free_command_table();

// type and command -v/-V: 0, or 127 when nothing is found.
int describe_command(const char* name, bool verbose);

int exec_builtin(int argc, char** argv);
int hash_builtin(int argc, char** argv);
int type_builtin(int argc, char** argv);
int command_builtin(int argc, char** argv);
