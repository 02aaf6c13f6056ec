#pragma once
// Signal dispositions and traps.  Handlers only record: a flag per signal,
// the last one caught and, when the signal must interrupt, the pending
// interrupt; the shell acts on them where it checks (between commands,
// and wherever it waits).
#include <csignal>

inline constexpr int signal_table_limit = 128;   // entries of the trap and mode tables

enum : signed char {
    signal_mode_unknown = 0,    // not yet asked of the system
    signal_mode_default = 1,
    signal_mode_caught = 2,
    signal_mode_ignored = 3,
    signal_mode_ignored_at_start = 4,   // inherited ignored: never changed
    signal_mode_must_set = 5,
};

// Per signal: the action text, null for the default, "" for ignore.
// Entry 0 is the EXIT trap.  Heap copies.
extern char* trap_action[signal_table_limit];
extern signed char signal_mode[signal_table_limit];
extern volatile sig_atomic_t signal_received[signal_table_limit];
extern volatile sig_atomic_t pending_signal;       // last signal caught, 0 when none
// While above 0 (the wait builtin) every caught signal interrupts at once.
extern volatile sig_atomic_t signal_exceptions;

// Start-up: lets the interrupt code see whether SIGINT is trapped.
void init_signals();
// Applies the action the trap table and the shell's mode ask for.
void set_signal_action(int signal_number);
void ignore_for_good(int signal_number);
extern "C" void signal_caught(int signal_number);
// SIGCHLD's handler while it has no trap: it only ends the waits' sleep.
extern "C" void child_event(int signal_number);
// Runs the actions of the signals received since the last call; returns the
// skip bits an action asked for (the caller then leaves), else 0.
int run_pending_traps();
// In a forked child: actions with text are forgotten and their signals reset.
void clear_traps_in_child();
// The EXIT trap's action, taken out of the table (null when none); the caller
// runs and frees it.
char* take_exit_trap();
bool exit_trap_set();
// Frees every action (at exit, for leak checking).
void free_traps();

int trap_builtin(int argc, char** argv);
