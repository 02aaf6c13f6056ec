// read: one line of standard input, byte by byte (nothing is read beyond
// the line), split into the named variables.
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "shell/common.h"
#include "shell/errors.h"
#include "shell/memory.h"
#include "shell/output.h"
#include "shell/utilities.h"
#include "shell/var.h"

namespace {

// One byte of standard input, or -1 at the end or on an error.  The wait
// happens with every signal blocked between the check for a pending
// interrupt and the sleep, so that an interrupt is never missed.
int read_input_byte() {
    for (;;) {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &old);
        if (interrupt_pending && interrupt_suppress_count == 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            raise_interrupt();
        }
        pollfd input = {0, POLLIN, 0};
        int ready = ppoll(&input, 1, nullptr, &old);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        unsigned char c;
        ssize_t n = read(0, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Claims the field built so far, assigns it and starts the next one empty.
char* assign_field(const char* name, char* at) {
    char* text = finish_string(put_string_char('\0', at));
    set_variable(name, text, 0);
    stack_release(text);
    return string_start();
}

}  // namespace

int read_builtin(int, char**) {
    const char* prompt = nullptr;
    bool raw = false;
    while (int letter = next_builtin_option("p:r")) {
        if (letter == 'p') prompt = builtin_option_argument;
        if (letter == 'r') raw = true;
    }
    if (prompt && isatty(0)) err_string(prompt);
    char** names = builtin_arguments;
    if (!*names) shell_error("arg count");
    const char* ifs = builtin_variable_value("IFS");
    if (!ifs) ifs = " \t\n";
    bool skip_leading = is_blank(ifs[0]);

    stack_mark_scope mark;
    char* at = string_start();
    size_t protected_length = 0;   // bytes up to the last escaped one never get trimmed
    bool field_start = true;
    bool escaped = false;
    int status = 0;
    for (;;) {
        int c = read_input_byte();
        if (c < 0) {
            status = 1;
            break;
        }
        if (c == '\0') continue;
        if (escaped) {
            escaped = false;
            if (c == '\n') continue;
            field_start = false;
            at = put_string_char(c, at);
            protected_length = string_offset(at);
            continue;
        }
        if (c == '\\' && !raw) {
            escaped = true;
            continue;
        }
        if (c == '\n') break;
        bool separator = c && strchr(ifs, c);
        if (field_start && skip_leading && separator) continue;
        field_start = false;
        if (separator && names[1]) {
            at = assign_field(*names++, at);
            protected_length = 0;
            field_start = true;
            continue;
        }
        at = put_string_char(c, at);
    }
    while (string_offset(at) > protected_length && strchr(ifs, at[-1]) && at[-1]) --at;
    assign_field(*names++, at);
    for (; *names; ++names) set_variable(*names, "", 0);
    return status;
}
