// Signal dispositions from the trap table and the shell's mode; the trap
// builtin; running trap actions between commands.
#include "shell/trap.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "procs/signals.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/heap_text.h"
#include "shell/eval.h"
#include "shell/input.h"
#include "shell/options.h"
#include "shell/output.h"

// Keeps, per signal, the action text and the disposition last installed, and turns one into the
// other. trap_builtin stores an action and calls set_signal_action, which asks wanted_mode what
// the table and the shell's options call for and installs it if it differs. When a signal arrives,
// signal_caught just sets flags; run_pending_traps later evaluates the actions in ordinary
// context, lowest signal number first. Entry 0, the EXIT trap, has no disposition, so it is kept
// away from set_signal_action and handed out by take_exit_trap.
char* trap_action[signal_table_limit];
signed char signal_mode[signal_table_limit];
volatile sig_atomic_t signal_received[signal_table_limit];
volatile sig_atomic_t pending_signal;
volatile sig_atomic_t signal_exceptions;

namespace {

bool top_level_shell() { return subshell_level == 0; }

// The mode the trap table and the shell's state ask for.
signed char wanted_mode(int sig) {
    // An action in the table wins over the shell's own needs; the empty text means ignore, so
    // `trap '' TERM` gives signal_mode_ignored even in an interactive shell.
    const char* action = trap_action[sig];
    if (action) return *action ? signal_mode_caught : signal_mode_ignored;
    if (top_level_shell()) {
        bool interactive = option_on(opt_interactive);
        switch (sig) {
        case SIGINT:
            if (interactive || command_string || !reading_standard_input())
                return signal_mode_caught;
            break;
        case SIGQUIT:
        case SIGTERM:
            if (interactive) return signal_mode_ignored;
            break;
        case SIGTSTP:
        case SIGTTOU:
            if (option_on(opt_monitor)) return signal_mode_ignored;
            break;
        default:
            break;
        }
    }
    return signal_mode_default;
}

void install(int sig, signed char mode) {
    struct sigaction act = {};
    sigfillset(&act.sa_mask);
    // SIGCHLD in default mode still gets a handler, because a signal left at SIG_DFL would not
    // wake a sleeping wait.
    act.sa_handler = mode == signal_mode_caught ? signal_caught
                     : mode == signal_mode_ignored ? SIG_IGN
                     : sig == SIGCHLD              ? child_event
                                                   : SIG_DFL;
    // A child's end must not break the shell's own blocking reads.
    act.sa_flags = act.sa_handler == child_event ? SA_RESTART : 0;
    sigaction(sig, &act, nullptr);
}

int trap_signal_number(const char* text) {
    if (strcasecmp(text, "EXIT") == 0) return 0;
    return signal_number(text);
}

void list_traps() {
    for (int sig = 0; sig < signal_table_limit; ++sig) {
        if (!trap_action[sig]) continue;
        // The "--" keeps an action that begins with a dash from being read as an option when the
        // line is fed back to the shell.
        out_format("trap -- %s %s\n", single_quote(trap_action[sig]),
                   sig ? signal_name(sig) : "EXIT");
    }
}

}  // namespace

void set_signal_action(int sig) {
    signed char wanted = wanted_mode(sig);
    signed char& mode = signal_mode[sig];
    if (mode == signal_mode_unknown) {
        // The first request for a signal asks the system what was inherited, since an ignore from
        // the parent has to be respected.
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) return;   // ask again next time
        if (current.sa_handler == SIG_IGN) {
            bool job_stop = sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
            mode = job_stop && option_on(opt_monitor) ? signal_mode_ignored
                                                            : signal_mode_ignored_at_start;
        } else {
            // Equal to no mode that wanted_mode returns, so the comparison below fails and the
            // first installation really happens.
            mode = signal_mode_must_set;
        }
    }
    if (mode == signal_mode_ignored_at_start || mode == wanted) return;
    install(sig, wanted);
    mode = wanted;
}

void init_signals() {
    // Tests for null, not for text: a SIGINT ignored with "" counts as trapped too.
    sigint_is_trapped = [] { return trap_action[SIGINT] != nullptr; };
}

void ignore_for_good(int sig) {
    if (signal_mode[sig] != signal_mode_ignored && signal_mode[sig] != signal_mode_ignored_at_start)
        signal(sig, SIG_IGN);
    signal_mode[sig] = signal_mode_ignored_at_start;
}

extern "C" void child_event(int) {}

extern "C" void signal_caught(int sig) {
    signal_received[sig] = 1;
    if (sig == SIGINT) sigint_received = 1;
    pending_signal = sig;
    if (signal_exceptions > 0 || (sig == SIGINT && !trap_action[SIGINT])) interrupt_pending = 1;
}

int run_pending_traps() {
    int saved_status = exit_status;
    // Cleared before the scan, so that a signal arriving during it sets the variable again and is
    // noticed at the next check.
    pending_signal = 0;
    for (int sig = 1; sig < signal_table_limit; ++sig) {
        if (!signal_received[sig]) continue;
        signal_received[sig] = 0;
        // A caught signal need not have an action: an interactive shell catches SIGINT without a
        // trap.
        if (!trap_action[sig] || !*trap_action[sig]) continue;
        // The action may replace itself while it runs.
        char* action = heap_text_copy(trap_action[sig]);
        heap_text_guard guard(action);
        int skip = evaluate_string(action, skip_all);
        // Every action starts from, and leaves behind, the status of the command that ran before
        // the traps.
        exit_status = saved_status;
        if (skip) return skip;
    }
    return 0;
}

void clear_traps_in_child() {
    for (int sig = 0; sig < signal_table_limit; ++sig) {
        // Entries holding "" stay, so signals the parent ignored remain ignored in the child.
        if (!trap_action[sig] || !*trap_action[sig]) continue;
        free(trap_action[sig]);
        trap_action[sig] = nullptr;
        if (sig) set_signal_action(sig);
    }
}

char* take_exit_trap() {
    char* action = trap_action[0];
    trap_action[0] = nullptr;
    return action;
}

bool exit_trap_set() { return trap_action[0] != nullptr; }

void free_traps() {
    for (char*& action : trap_action) {
        free(action);
        action = nullptr;
    }
}

int trap_builtin(int, char**) {
    while (next_builtin_option("")) {
    }
    char** operands = builtin_arguments;
    if (!operands[0]) {
        list_traps();
        return 0;
    }
    const char* action = nullptr;
    char** signals = operands;
    // With a single operand there is no action, so `trap INT` resets INT just as `trap - INT`
    // does.
    if (operands[1]) {
        action = strcmp(operands[0], "-") == 0 ? nullptr : operands[0];
        signals = operands + 1;
    }
    for (; *signals; ++signals) {
        int sig = trap_signal_number(*signals);
        if (sig < 0 || sig >= signal_table_limit) shell_error("%s: bad trap", *signals);
        interrupts_off();
        char* copy = action ? heap_text_copy(action) : nullptr;
        free(trap_action[sig]);
        // The table must hold the new action before set_signal_action runs, because wanted_mode
        // reads it from there.
        trap_action[sig] = copy;
        if (sig) set_signal_action(sig);
        interrupts_on();
    }
    return 0;
}
