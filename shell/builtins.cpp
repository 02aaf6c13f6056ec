// The builtin table and its lookup.
#include "shell/builtins.h"

#include <cstring>

#include "shell/alias.h"
#include "shell/arith.h"
#include "shell/eval.h"
#include "shell/exec.h"
#include "shell/expand.h"
#include "shell/jobs.h"
#include "shell/options.h"
#include "shell/trap.h"
#include "shell/utilities.h"
#include "shell/var.h"


namespace {

// Maps command names to routines and kind bits in one constant table, and finds entries by
// bisection. The search depends on the table's byte order, so a compile-time check walks the names
// and stops the build when one is out of place. Commands without words use a separate entry
// outside the table, which the search never returns.
constexpr unsigned char special = builtin_special | builtin_regular;
constexpr unsigned char regular = builtin_regular;
constexpr unsigned char declaration = builtin_special | builtin_regular | builtin_assignment;

int empty_command(int, char**) { return last_substitution_status; }

// Demands strictly rising names, so a duplicate fails as well. A prefix sorts first: for "[" and
// "[[" the loop stops at the null of the first, which is less than '['.
constexpr bool sorted(const builtin_command* table, int count) {
    for (int i = 1; i < count; ++i) {
        const char* a = table[i - 1].name;
        const char* b = table[i].name;
        while (*a && *a == *b) ++a, ++b;
        // Compared as unsigned char because strcmp in find_builtin orders bytes that way; both
        // must agree.
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b)) return false;
    }
    return true;
}

}  // namespace

// A new entry goes at its sorted place and builtin_count rises with it. Names may share a routine,
// as fg and bg do.
constexpr builtin_command builtin_table[builtin_count] = {
    {".", special, dot_builtin},
    {":", special, true_builtin},
    {"[", regular, test_builtin},
    {"[[", regular, test_builtin},
    {"alias", builtin_regular | builtin_assignment, alias_builtin},
    {"bg", regular, fg_builtin},
    {"break", special, break_builtin},
    {"cd", regular, cd_builtin},
    {"chdir", 0, cd_builtin},
    {"command", regular, command_builtin},
    {"continue", special, break_builtin},
    {"echo", regular, echo_builtin},
    {"eval", special, eval_builtin},
    {"exec", special, exec_builtin},
    {"exit", special, exit_builtin},
    {"export", declaration, export_builtin},
    {"false", regular, false_builtin},
    {"fg", regular, fg_builtin},
    {"getopts", regular, getopts_builtin},
    {"hash", 0, hash_builtin},
    {"help", 0, help_builtin},
    {"jobs", regular, jobs_builtin},
    {"kill", regular, kill_builtin},
    {"let", 0, let_builtin},
    {"local", builtin_assignment, local_builtin},
    {"pwd", 0, pwd_builtin},
    {"read", regular, read_builtin},
    {"readonly", declaration, export_builtin},
    {"return", special, return_builtin},
    {"set", special, set_builtin},
    {"shift", special, shift_builtin},
    {"source", special, dot_builtin},
    {"test", regular, test_builtin},
    {"times", special, times_builtin},
    {"trap", special, trap_builtin},
    {"true", regular, true_builtin},
    {"type", 0, type_builtin},
    {"ulimit", 0, ulimit_builtin},
    {"umask", regular, umask_builtin},
    {"unalias", regular, unalias_builtin},
    {"unset", special, unset_builtin},
    {"wait", regular, wait_builtin},
};
static_assert(sorted(builtin_table, builtin_count), "the builtin table is searched by bisection");

const builtin_command empty_builtin = {"", regular, empty_command};

// Returns null for an unknown name. For "cd" the probes are help (20), command (9), alias (4),
// break (6) and cd (7).
const builtin_command* find_builtin(const char* name) {
    int low = 0, high = builtin_count - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = strcmp(name, builtin_table[middle].name);
        if (order == 0) return &builtin_table[middle];
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return nullptr;
}
