// Positional parameters, `local` and the builtins that set variables:
// export, readonly, unset, shift, getopts, local.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/common.h"
#include "shell/errors.h"
#include "shell/exec.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/var.h"

// Changes the positional parameters and runs the builtins that set variables, on top of the
// table's assign, set_variable and unset_variable. `local` records a variable's flags and text in
// one of these records before the variable changes; undo_locals later walks the list from the
// newest and puts the state back. getopts keeps its place between calls in the positional
// structure and publishes it as OPTIND, so whatever replaces or shifts the parameters resets that
// place as well. Updates run with interrupts off, under a guard that restores the depth when an
// error unwinds.
struct local_save {
    local_save* next;
    var_entry* variable;   // null: the options form ("local -")
    int flags;             // saved flags; exactly var_unset: did not exist before
    const char* text;      // saved text
    char* options;         // heap copy of the option flags
};

local_save* local_variables;

void free_positional(positional_parameters& parameters) {
    if (!parameters.heap_owned) return;
    // Relies on the null terminator, not on count, and on every string being a heap copy of its
    // own.
    for (char** p = parameters.values; *p != nullptr; ++p) free(*p);
    free(parameters.values);
    static char* no_parameters[] = {nullptr};
    parameters.values = no_parameters;
    parameters.count = 0;
    parameters.heap_owned = false;
}

void set_positional(char** args) {
    int count = 0;
    while (args[count] != nullptr) ++count;
    interrupt_depth_guard restore_depth;
    interrupts_off();
    // One extra zeroed slot serves as the terminating null.
    char** values = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (values == nullptr) shell_error("memory exhausted");
    for (int i = 0; i < count; ++i) {
        values[i] = strdup(args[i]);
        if (values[i] == nullptr) {
            while (i > 0) free(values[--i]);
            free(values);
            shell_error("memory exhausted");
        }
    }
    // The old array goes only once the copy is complete: args may point into it, and a failed
    // allocation must leave the parameters as they were.
    free_positional(positional);
    positional.values = values;
    positional.count = count;
    positional.heap_owned = true;
    positional.getopts_index = 1;
    positional.getopts_offset = -1;
    interrupts_on();
}

int export_builtin(int argc, char** argv) {
    (void)argc;
    // One function serves two builtins; the first letter of the name it was called by tells
    // readonly from export.
    int flag = argv[0][0] == 'r' ? var_readonly : var_export;
    bool list = false;
    while (next_builtin_option("p") != 0) list = true;
    char** operands = builtin_arguments;
    if (list || *operands == nullptr) {
        // The command's own name is the prefix, so the output can be read back as commands.
        show_variables(argv[0], flag, 0);
        return 0;
    }
    for (; *operands != nullptr; ++operands) {
        const char* name = *operands;
        const char* eq = strchr(name, '=');
        if (eq != nullptr) {
            size_t length = static_cast<size_t>(eq - name);
            char* plain = static_cast<char*>(alloca(length + 1));
            memcpy(plain, name, length);
            plain[length] = '\0';
            // Value and flag go in with one assign, so `readonly A=1` can still set the value it
            // then locks.
            set_variable(plain, eq + 1, flag);
        } else if (var_entry* v = find_variable(name)) {
            // Only the flag changes; the value and its ownership stay as they are.
            v->flags |= flag;
        } else {
            // Creates a record without a value. It keeps the flag, so after `export A` a later A=1
            // is exported, but until then exported_environment passes over it.
            set_variable(name, nullptr, flag);
        }
    }
    return 0;
}

int unset_builtin(int argc, char** argv) {
    (void)argc;
    (void)argv;
    int which = 0;
    for (int c; (c = next_builtin_option("vf")) != 0;) which = c;
    int status = 0;
    for (char** p = builtin_arguments; *p != nullptr; ++p) {
        // Starts as "no such variable". Without an option a function is removed only when no
        // variable has the name; -v never touches functions and -f never touches variables.
        int result = 2;
        if (which != 'f') {
            result = unset_variable(*p);
            // A read-only variable makes the status 1, but the remaining names are still handled.
            if (result == 1) status = 1;
        }
        if (which != 'v' && (which == 'f' || result == 2)) remove_function_entry(*p);
    }
    return status;
}

int shift_builtin(int argc, char** argv) {
    int n = argc > 1 ? parse_shell_number(argv[1]) : 1;
    if (n > positional.count) shell_error("can't shift that many");
    interrupt_depth_guard restore_depth;
    interrupts_off();
    char** values = positional.values;
    if (positional.heap_owned) {
        for (int i = 0; i < n; ++i) free(values[i]);
    }
    // Moves the terminating null too: with 5 parameters and n = 2, four pointers move. The array
    // keeps its start address, so free_positional can still free it.
    memmove(values, values + n, (static_cast<size_t>(positional.count - n) + 1) * sizeof(char*));
    positional.count -= n;
    positional.getopts_index = 1;
    positional.getopts_offset = -1;
    interrupts_on();
    return 0;
}

namespace {

// One step of the option scan over args[0..count); stores the letter in
// the variable named `name` and returns 0, or 1 when the options are done.
int getopts_step(const char* optstring, const char* name, char** args, int count) {
    int& index = positional.getopts_index;
    int& offset = positional.getopts_offset;
    if (index < 1) return 1;
    int result = 0;
    char letter = '?';
    const char* p = nullptr;   // the next letter of the current argument
    const char* argument = nullptr;
    // index already points past the argument being scanned, hence the - 2. With "-ab", the first
    // call takes a and leaves index 2, offset 2; the second finds b in args[0] at offset 2.
    if (index > 1 && offset >= 0 && index - 2 < count) {
        argument = args[index - 2];
        if (static_cast<size_t>(offset) < strlen(argument)) p = argument + offset;
    }
    if (p == nullptr) {
        argument = index - 1 < count ? args[index - 1] : nullptr;
        if (argument == nullptr || argument[0] != '-' || argument[1] == '\0') {
            result = 1;
        } else {
            ++index;
            if (strcmp(argument, "--") == 0) result = 1;
            p = argument + 1;
        }
    }
    // A leading ":" in optstring replaces the messages with a report in OPTARG.
    bool silent = optstring[0] == ':';
    if (result == 0) {
        char c = *p++;
        // ":" marks an option that takes an argument, so it can't be an option letter itself.
        const char* spec = c != ':' ? strchr(optstring, c) : nullptr;
        char text[2] = {c, '\0'};
        if (spec == nullptr) {
            if (silent) {
                set_variable("OPTARG", text, 0);
            } else {
                fprintf(stderr, "Illegal option -%c\n", c);
                unset_variable("OPTARG");
            }
        } else if (spec[1] == ':') {
            const char* value = nullptr;
            // The argument is the rest of the word or else the next word: "-ofile" gives "file"
            // and leaves index at 2, "-o file" takes args[1] and moves index to 3.
            if (*p != '\0') {
                value = p;
            } else if (index - 1 < count) {
                value = args[index - 1];
                ++index;
            }
            // The rest of the word is used up, so the offset below becomes -1 and the next call
            // starts on a new word.
            p = "";
            if (value != nullptr) {
                set_variable("OPTARG", value, 0);
                letter = c;
            } else if (silent) {
                set_variable("OPTARG", text, 0);
                letter = ':';
            } else {
                fprintf(stderr, "No arg for -%c option\n", c);
                unset_variable("OPTARG");
            }
        } else {
            set_variable("OPTARG", "", 0);
            letter = c;
        }
    }
    offset = p != nullptr && *p != '\0' ? static_cast<int>(p - argument) : -1;
    try {
        char number[16];
        snprintf(number, sizeof number, "%d", index);
        // Without var_no_hook, optind_hook would set the offset to -1 and the remaining letters of
        // a group like "-ab" would be lost.
        set_variable("OPTIND", number, var_no_hook);
        char text[2] = {letter, '\0'};
        set_variable(name, text, 0);
    } catch (const shell_exception&) {
        // If a variable can't be set, for example because it is read-only, the scan starts over
        // instead of going on from a place the script never saw.
        index = 1;
        offset = -1;
        flush_all_output();
        throw;
    }
    return result;
}

}  // namespace

int getopts_builtin(int argc, char** argv) {
    if (argc < 3) shell_error("usage: getopts optstring var [arg]");
    char** args = argc > 3 ? argv + 3 : positional.values;
    int count = argc > 3 ? argc - 3 : positional.count;
    // count + 1 is the normal position after the last argument. Anything beyond it belongs to a
    // longer list: with 2 arguments, index 4 restarts at 1.
    if (positional.getopts_index > count + 1) {
        positional.getopts_index = 1;
        positional.getopts_offset = -1;
    }
    return getopts_step(argv[1], argv[2], args, count);
}

namespace {

void push_local(local_save* save) {
    // Newest first, so if one variable is made local twice, the oldest save is restored last and
    // wins.
    save->next = local_variables;
    local_variables = save;
}

}  // namespace

int local_builtin(int argc, char** argv) {
    (void)argc;
    for (char** p = argv + 1; *p != nullptr; ++p) {
        interrupt_depth_guard restore_depth;
        interrupts_off();
        const char* operand = *p;
        // The zeroed fields carry meaning: a null variable stands for saved options, a null text
        // for a variable that did not exist.
        local_save* save = static_cast<local_save*>(calloc(1, sizeof(local_save)));
        if (save == nullptr) shell_error("memory exhausted");
        if (strcmp(operand, "-") == 0) {
            save->options = static_cast<char*>(malloc(shell_option_count));
            if (save->options == nullptr) {
                free(save);
                shell_error("memory exhausted");
            }
            memcpy(save->options, option_flags, shell_option_count);
            push_local(save);
            interrupts_on();
            continue;
        }
        const char* eq = strchr(operand, '=');
        size_t length = eq != nullptr ? static_cast<size_t>(eq - operand) : strlen(operand);
        char* name = static_cast<char*>(alloca(length + 1));
        memcpy(name, operand, length);
        name[length] = '\0';
        var_entry* v = find_variable(name);
        if (v == nullptr) {
            try {
                set_variable(name, eq != nullptr ? eq + 1 : nullptr, 0);
            } catch (...) {
                // The record is not on the list yet, so nothing else would free it.
                free(save);
                throw;
            }
            v = find_variable(name);
            save->flags = var_unset;
            // Makes an unset inside the function mark the record instead of freeing it, so
            // save->variable stays valid.
            v->flags |= var_fixed_record;
        } else {
            save->flags = v->flags;
            save->text = v->text;
            // The record stays, and the saved text survives later assignments.
            v->flags |= var_fixed_record | var_fixed_text;
        }
        save->variable = v;
        push_local(save);
        // Runs after the push, so the saved state is undone even if assign raises for a read-only
        // variable. A variable created above already has its value. For A=1 and `local A=2`, the
        // fixed mark keeps "A=1" from being freed, and "A=2" becomes an owned copy.
        if (eq != nullptr && save->text != nullptr) assign(operand, 0);
        interrupts_on();
    }
    return 0;
}

void undo_locals(local_save* list) {
    while (list != nullptr) {
        local_save* save = list;
        list = save->next;
        interrupt_depth_guard restore_depth;
        interrupts_off();
        var_entry* v = save->variable;
        if (v == nullptr) {
            memcpy(option_flags, save->options, shell_option_count);
            free(save->options);
            // The flags are back in place by now, so their effects can follow them.
            apply_option_changes();
        } else if (save->text == nullptr) {
            // It did not exist before the function made it local.
            v->flags &= ~(var_fixed_record | var_unset);
            unset_variable(v->text);   // removes the record unless it became read-only
        } else {
            // The text is put back without assign, so the hook has to be called here; otherwise
            // the path handling would keep the function's PATH.
            if (v->change_hook != nullptr) {
                const char* eq = strchr(save->text, '=');
                v->change_hook(eq != nullptr && !(save->flags & var_unset) ? eq + 1 : nullptr);
            }
            // An owned text was assigned while the variable was local and goes now. If the fixed
            // mark is still there, the text may be the saved one itself, which must survive.
            if ((v->flags & (var_fixed_text | var_stack_text)) == 0) {
                free(const_cast<char*>(v->text));
            }
            v->flags = save->flags;
            v->text = save->text;
        }
        free(save);
        interrupts_on();
    }
}
