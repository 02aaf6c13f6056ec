#pragma once
// Shell variables, positional parameters and the builtins that set them.
#include <cstddef>

enum : int {
    var_export = 0x01,        // passed to executed programs
    var_readonly = 0x02,      // assignments and unset fail
    var_fixed_record = 0x04,  // never freed (built-ins, locals); unset only marks it
    var_fixed_text = 0x08,    // the text is not owned
    var_stack_text = 0x10,    // the text lives on the shell stack
    var_unset = 0x20,         // no value
    var_no_hook = 0x40,       // assignment only: skip the change hook
    var_no_set = 0x80,        // assignment only: do nothing
    var_text_given = 0x100,   // assignment only: the text is a heap copy the table takes
};

struct var_entry {
    var_entry* chain_next;
    int flags;
    const char* text;                        // "name=value", or "name" when unset
    void (*change_hook)(const char* value);  // called with the new value (null: unset)
};

// Start-up: the built-in variables (PS1 "# " for root), then every
// environment string with "=" (exported, text left in place; IFS is never
// taken from the environment), then PPID.
void init_variables(bool root);
void import_environment(char** envp);
// Exit path: frees every record and text the table owns.
void release_variables();

// Raises "%.*s: bad variable name" for an invalid name.
void set_variable(const char* name, const char* value, int flags);
// The core assignment of "name=value" (raises "%.*s: is read only").
void assign(const char* text, int flags);
// Every "name=value" of a null-terminated list.
void assign_list(char** list, int flags);

// The value, or null when absent or unset.
const char* variable_value(const char* name);
const char* variable_value(const char* name, size_t length);
// The running builtin's temporary assignments first (name=value list set by
// the evaluator, null when none).
const char* builtin_variable_value(const char* name);
void set_temporary_assignments(char** list);
var_entry* find_variable(const char* name);

// 0 done, 1 read-only (no message), 2 no such variable.
int unset_variable(const char* name);

// The texts of the variables whose flags masked with (on | off) equal on,
// null-terminated, on the shell stack, in table order.
char** collect_variables(int on, int off);
// The environment of an executed program: exported variables with values.
inline char** exported_environment() { return collect_variables(var_export, var_unset); }
// Sorted by name: "prefix name='value'" (or "prefix name" when unset).
void show_variables(const char* prefix, int on, int off);

// Values the shell reads often; the empty text once the variable is unset.
const char* path_value();
const char* ps1_value();
const char* ps2_value();
const char* ps4_value();
const char* ifs_value();   // null when IFS is unset (split on blank, tab, newline)

// MAIL and MAILPATH's change hook, set by the start-up code (the mail check).
extern void (*mail_changed_hook)(const char* value);

struct positional_parameters {
    int count;
    int getopts_index;    // starts at 1
    int getopts_offset;   // inside the current argument; -1 none
    bool heap_owned;
    char** values;        // null-terminated
};
extern positional_parameters positional;
void set_positional(char** args);   // heap copies; frees the old array when owned
void free_positional(positional_parameters& parameters);

// Saved state of `local`, newest first; the evaluator keeps one list per
// function call and undoes it on the way out.
struct local_save;
extern local_save* local_variables;
void undo_locals(local_save* list);   // restores newest first and frees the records

int export_builtin(int argc, char** argv);    // also readonly
int unset_builtin(int argc, char** argv);
int shift_builtin(int argc, char** argv);
int getopts_builtin(int argc, char** argv);
int local_builtin(int argc, char** argv);
