#pragma once
// The shell's non-local exits and interrupt deferral.  Every error unwinds as
// a shell_exception (never longjmp); cleanup on the way out is done by guard
// objects.  Signal handlers only record: a pending interrupt is raised at the
// points where the shell polls (interrupts_on, check_interrupt, the waits).
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include "core/messages.h"

enum exception_kind : uint8_t {
    exc_interrupt = 0,   // SIGINT without a trap in an interactive top-level shell
    exc_error = 1,       // every shell error message
    exc_exec = 3,        // a failed exec of an external command
    exc_exit = 4,        // exit, end of a subshell, a trap asking to leave
    exc_signal = 5,      // another signal interrupting a waiting builtin
};

struct shell_exception {
    exception_kind kind;
};

extern exception_kind exception_code;
extern volatile sig_atomic_t interrupt_suppress_count;
extern volatile sig_atomic_t interrupt_pending;
// Set by the SIGINT handler; cleared by whoever consumes it (traps, raise).
extern volatile sig_atomic_t sigint_received;

// Increments interrupt_suppress_count, records kind and throws.
[[noreturn]] void raise_exception(exception_kind kind);
// Message in the shell error format, flush, raise exc_error.
[[noreturn]] void shell_error(const char* fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void shell_error_with_code(exception_kind kind, const char* fmt, ...)
    KX_PRINTF(2, 3);
void shell_message(const char* fmt, ...) KX_PRINTF(1, 2);
void shell_vmessage(const char* fmt, va_list args);

inline void interrupts_off() { interrupt_suppress_count = interrupt_suppress_count + 1; }
void interrupts_on();         // raises a pending interrupt when the count reaches 0
void force_interrupts_on();   // count 0, then the same check
[[noreturn]] void raise_interrupt();
// A polling point: raises a pending interrupt when not deferred.
inline void check_interrupt() {
    if (interrupt_pending && interrupt_suppress_count == 0) raise_interrupt();
}

// Puts the suppress count back to its value at construction when the scope
// ends (normal paths call interrupts_on themselves; this covers unwinding).
class interrupt_depth_guard {
public:
    interrupt_depth_guard() : depth_(interrupt_suppress_count) {}
    ~interrupt_depth_guard() { interrupt_suppress_count = depth_; }
    interrupt_depth_guard(const interrupt_depth_guard&) = delete;
    interrupt_depth_guard& operator=(const interrupt_depth_guard&) = delete;

private:
    sig_atomic_t depth_;
};

// Who is talking in error messages: "$0: [command: ][line N: ]text".
extern const char* shell_name;       // $0 as set at start
extern const char* command_name;     // builtin or script/dot file being run, or null
extern int error_line;               // line on which the current command started
// Hook of the jobs/trap side: how raise_interrupt picks its kind and ends a
// non-interactive shell on SIGINT.  Set by the signal code; null: exc_signal.
extern bool (*sigint_is_trapped)();
