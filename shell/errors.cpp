// Exceptions, interrupt deferral and the shell's error format.
#include "shell/errors.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include "shell/eval.h"
#include "shell/input.h"
#include "shell/options.h"
#include "shell/output.h"

// Turns errors and interrupts into a thrown shell_exception. shell_error and shell_error_with_code
// print through shell_vmessage, flush and end in raise_exception. An interrupt that arrives while
// interrupt_suppress_count is above 0 waits until interrupts_on or force_interrupts_on brings the
// count to 0, so either call may throw.
exception_kind exception_code;
volatile sig_atomic_t interrupt_suppress_count;
volatile sig_atomic_t interrupt_pending;
volatile sig_atomic_t sigint_received;
const char* shell_name = "sh";
const char* command_name;
int error_line;
bool (*sigint_is_trapped)();

void raise_exception(exception_kind kind) {
    // The count stays raised during unwinding, so a check_interrupt in a cleanup path cannot start
    // a second throw. Whoever catches has to bring it back down.
    interrupts_off();
    exception_code = kind;
    throw shell_exception{kind};
}

void interrupts_on() {
    interrupt_suppress_count = interrupt_suppress_count - 1;
    if (interrupt_suppress_count <= 0) {
        interrupt_suppress_count = 0;
        if (interrupt_pending) raise_interrupt();
    }
}

void force_interrupts_on() {
    interrupt_suppress_count = 0;
    if (interrupt_pending) raise_interrupt();
}

void raise_interrupt() {
    interrupt_pending = 0;
    sigset_t none;
    sigemptyset(&none);
    // With SIGINT still blocked, the raise below would only leave it pending and the shell would
    // run on.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    exception_kind kind = exc_signal;
    if (sigint_received && !(sigint_is_trapped && sigint_is_trapped())) {
        if (subshell_level > 0 || !option_on(opt_interactive)) {
            flush_all_output();
            signal(SIGINT, SIG_DFL);
            raise(SIGINT);
        }
        kind = exc_interrupt;
    }
    sigint_received = 0;
    raise_exception(kind);
}

void shell_vmessage(const char* fmt, va_list args) {
    fflush(stdout);
    fprintf(stderr, "%s: ", shell_name);
    if (command_name) {
        if (strcmp(command_name, shell_name) != 0) fprintf(stderr, "%s: ", command_name);
        if (!option_on(opt_interactive) || !reading_standard_input())
            fprintf(stderr, "line %d: ", error_line);
    }
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
    fflush(stderr);
}

void shell_message(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    shell_vmessage(fmt, args);
    va_end(args);
}

void shell_error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    shell_vmessage(fmt, args);
    va_end(args);
    flush_all_output();
    raise_exception(exc_error);
}

void shell_error_with_code(exception_kind kind, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    shell_vmessage(fmt, args);
    va_end(args);
    flush_all_output();
    raise_exception(kind);
}
