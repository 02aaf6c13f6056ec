// The builtins that are other applets' routines: echo, test, [ and [[ (kill
// rewrites its operands first, in the job code).
#include "shell/applet_routines.h"

#include <cstdio>

#include "core/applets.h"
#include "fileutils/echo.h"
#include "fileutils/test.h"
#include "shell/builtins.h"
#include "shell/output.h"
#include "shell/utilities.h"

// Lets the shell call the entry routines of echo and test as builtins, and prints the builtin list
// for help. run_applet_routine puts argv[0] in current_applet for the call and sets the former
// value again when the routine returns.
int run_applet_routine(int (*routine)(int, char**), int argc, char** argv) {
    const char* saved = current_applet;
    current_applet = argv[0];
    int status = routine(argc, argv);
    current_applet = saved;
    return status;
}

int echo_builtin(int argc, char** argv) {
    int status = run_applet_routine(echo_main, argc, argv);
    // A negative result becomes 255, so the caller gets a non-negative status.
    return status < 0 ? 255 : status;
}

int test_builtin(int argc, char** argv) { return run_applet_routine(test_main, argc, argv); }

int help_builtin(int, char**) {
    out_string("\nBuilt-in commands:\n-------------------\n", stdout);
    int column = 0;
    for (const builtin_command& b : builtin_table) {
        out_format("%c%s", column ? ' ' : '\t', b.name);
        column += 1 + static_cast<int>(__builtin_strlen(b.name));
        // Breaks the line after the name that passes 60; column 0 then makes the next name start
        // with a tab.
        if (column > 60) {
            out_string("\n", stdout);
            column = 0;
        }
    }
    out_string("\n\n", stdout);
    return 0;
}
