// read: one line of standard input, byte by byte (nothing is read beyond
// the line), split into the named variables.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Standard input for one read.  A regular file is read in blocks and the
// bytes past the line are given back with lseek; anything else is read byte
// by byte, and only bytes known to be there (FIONREAD) or announced by a
// wait are read, so that a read never sleeps.  The wait blocks every signal
// between the check for a pending interrupt and ppoll, which unblocks them
// while it sleeps: an interrupt is never missed.
class line_source {
public:
    line_source() {
        struct stat st;
        seekable_ = fstat(0, &st) == 0 && S_ISREG(st.st_mode) && lseek(0, 0, SEEK_CUR) >= 0;
    }
    ~line_source() {
        if (seekable_ && position_ < length_) lseek(0, position_ - length_, SEEK_CUR);
    }
    line_source(const line_source&) = delete;
    line_source& operator=(const line_source&) = delete;

    // The next byte, or -1 at the end or on an error.
    int next() {
        if (position_ < length_) return buffer_[position_++];
        for (;;) {
            check_interrupt();
            if (!seekable_ && available_ <= 0 && !bytes_waiting()) {
                int ready = wait_readable();
                if (ready < 0) return -1;
                if (ready == 0) continue;   // a signal came: check again
            }
            ssize_t n = read(0, buffer_, seekable_ ? sizeof buffer_ : 1);
            if (n > 0) {
                length_ = n;
                position_ = 1;
                --available_;
                return buffer_[0];
            }
            available_ = 0;
            if (n < 0 && errno == EINTR) continue;
            return -1;
        }
    }

private:
    bool bytes_waiting() {
        int count = 0;
        if (ioctl(0, FIONREAD, &count) != 0 || count <= 0) return false;
        available_ = count;
        return true;
    }

    // 1 readable, 0 woken by a signal, -1 a poll error.
    static int wait_readable() {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &old);
        if (interrupt_pending && interrupt_suppress_count == 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            raise_interrupt();
        }
        pollfd input = {0, POLLIN, 0};
        int ready = ppoll(&input, 1, nullptr, &old);
        int error = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (ready > 0) return 1;
        return ready < 0 && error == EINTR ? 0 : -1;
    }

    unsigned char buffer_[128];
    int available_ = 0;
    off_t position_ = 0;
    off_t length_ = 0;
    bool seekable_;
};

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
    line_source input;
    for (;;) {
        int c = input.next();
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
