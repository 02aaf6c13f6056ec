// kill and killall: send a signal to process ids or to processes by name.
#include <signal.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "procs/process_scan.h"
#include "procs/signals.h"

namespace {

// Sends signals to processes given by number or by name, or lists the signal names. The entry
// point picks the mode from the name it was called by, takes an optional signal argument and hands
// the remaining words to one of two loops. Both loops carry on after a failure and return how many
// they met, which becomes the command's result. Names are resolved to pids by the process scan,
// signals by the shared table.
int list_signals(char** args) {
    if (!*args) {
        for (const signal_entry& entry : signal_table)
            if (entry.number > 0 && entry.number < 32) puts(entry.name);
        return 0;
    }
    for (; *args; ++args) {
        const char* arg = *args;
        if (isdigit(static_cast<unsigned char>(arg[0]))) {
            uint32_t n = text_to_unsigned(arg, nullptr, 10);
            if (errno) {
                warn_message("unknown signal '%s'", arg);
                return 1;
            }
            // The mask turns a shell exit status back into its signal: 137 & 0x7f is 9, printed as
            // KILL.
            puts(signal_name(static_cast<int>(n & 0x7f)));
        } else {
            int n = signal_number(arg);
            if (n < 0) {
                warn_message("unknown signal '%s'", arg);
                return 1;
            }
            printf("%d\n", n);
        }
    }
    return 0;
}

int kill_by_name(char** names, int signo, bool quiet) {
    int failures = 0;
    pid_t self = getpid();
    for (; *names; ++names) {
        uint32_t* pids = pids_by_name(*names);
        if (!pids[0]) {
            ++failures;
            if (!quiet) warn_message("%s: no process killed", *names);
        }
        for (uint32_t* pid = pids; *pid; ++pid) {
            // Skipping our own pid keeps killall from ending itself midway. If it is the sole
            // match, nothing is signalled and no failure is counted.
            if (static_cast<pid_t>(*pid) == self) continue;
            if (kill(static_cast<pid_t>(*pid), signo) != 0) {
                ++failures;
                if (!quiet) warn_errno("cannot kill pid %u", *pid);
            }
        }
        free(pids);
    }
    return failures;
}


int kill_by_pid(char** args, int signo) {
    int failures = 0;
    for (; *args; ++args) {
        const char* text = *args;
        // A leading blank keeps "-12" from being read as a signal option in kill_main. The
        // negative number then reaches kill(), which signals process group 12.
        if (*text == ' ') ++text;   // the shell's job form: " -pgid"
        int32_t pid = text_to_signed(text, nullptr, 10);
        if (errno) {
            warn_message("bad pid '%s'", text);
            ++failures;
            continue;
        }
        if (kill(static_cast<pid_t>(pid), signo) != 0) {
            warn_errno("cannot kill pid %d", static_cast<int>(pid));
            ++failures;
        }
    }
    return failures;
}

}  // namespace

int kill_main(int argc, char** argv) {
    size_t len = strlen(argv[0]);
    // The third character from the end tells the two names apart, with or without a directory in
    // front: 'a' in "killall", 'i' in "kill".
    bool killall = len >= 3 && argv[0][len - 3] == 'a';
    if (argc < 2) {
        warn_message("you need to specify whom to kill");
        return 1;
    }
    char** args = argv + 1;
    int signo = SIGTERM;
    bool quiet = false;
    if (strcmp(args[0], "-l") == 0) return list_signals(args + 1) || fflush(stdout) != 0;
    if (killall && strcmp(args[0], "-q") == 0) {
        quiet = true;
        ++args;
        if (!*args) print_usage_and_fail();
    }
    if (args[0][0] == '-') {
        signo = signal_number(args[0] + 1);
        // Zero passes this test: signal 0 delivers nothing and just checks that the target exists
        // and may be signalled.
        if (signo < 0) {
            warn_message("bad signal name '%s'", args[0] + 1);
            return 1;
        }
        ++args;
        if (!*args) {
            warn_message("you need to specify whom to kill");
            return 1;
        }
    }
    int failures = killall ? kill_by_name(args, signo, quiet) : kill_by_pid(args, signo);
    return failures;
}
