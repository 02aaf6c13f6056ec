// Messages in the common form and the fatal path.
#include "core/messages.h"

#include <netdb.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/io.h"

// Builds a diagnostic once in emit_message and sends that same line to whichever sinks are
// selected. The warn forms return to the caller, while the fatal forms end in fail_exit_status, so
// a run with no sinks loses the text but still exits. Forms that report errno fetch its text
// before any other call can change it. info_message bypasses the composer and prints to standard
// output without the applet name.
uint8_t message_sinks = sink_stderr;
int exit_code_on_failure = 1;
int fatal_delay_seconds = 0;

void emit_message(const char* fmt, va_list args, const char* error_text) {
    if (message_sinks == 0) return;
    char* text = nullptr;
    if (vasprintf(&text, fmt ? fmt : "", args) < 0) return;
    // Counts the name plus ": ", so the log gets the line without them: for "cp" the first 4
    // characters are skipped.
    size_t prefix_len = strlen(current_applet) + 2;
    char* line;
    // An empty or null format drops the second separator, giving "applet: error text".
    int len = asprintf(&line, "%s: %s%s%s\n", current_applet, text,
                       error_text && fmt && *fmt ? ": " : "", error_text ? error_text : "");
    free(text);
    if (len < 0) return;
    if (message_sinks & sink_stderr) {
        fflush(stdout);
        write_all(2, line, len);
    }
    if (message_sinks & sink_syslog) syslog(LOG_ERR, "%s", line + prefix_len);
    free(line);
}

namespace {

// Error number 0 yields null, so no misleading "Success" is appended.
const char* errno_text(int err) { return err ? strerror(err) : nullptr; }

}  // namespace

void warn_message(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, nullptr);
    va_end(ap);
}

void warn_errno(const char* fmt, ...) {
    const char* err = errno_text(errno);
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, err);
    va_end(ap);
}

void fatal_message(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, nullptr);
    va_end(ap);
    fail_exit();
}

void fatal_errno(const char* fmt, ...) {
    const char* err = errno_text(errno);
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, err);
    va_end(ap);
    fail_exit();
}

void fatal_errno_text(const char* text) { fatal_errno("%s", text); }

void fatal_resolver(int resolver_error, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, gai_strerror(resolver_error));
    va_end(ap);
    fail_exit();
}

void fatal_status_message(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, nullptr);
    va_end(ap);
    fail_exit_status(status);
}

void fatal_status_errno(int status, const char* fmt, ...) {
    const char* err = errno_text(errno);
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, err);
    va_end(ap);
    fail_exit_status(status);
}

void info_message(const char* fmt, ...) {
    va_list ap;
    if (message_sinks & sink_stderr) {
        // Printing consumes the argument list, so each sink starts it afresh.
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        putchar('\n');
    }
    if (message_sinks & sink_syslog) {
        va_start(ap, fmt);
        vsyslog(LOG_INFO, fmt, ap);
        va_end(ap);
    }
}

void fail_exit() { fail_exit_status(exit_code_on_failure); }

void fail_exit_status(int status) {
    if (fatal_delay_seconds > 0) sleep(fatal_delay_seconds);
    exit(status);
}

void flush_stdout_and_exit(int status) {
    // A failed flush replaces the requested status with the one the fatal path uses, so lost
    // output is not reported as success.
    if (fflush(stdout) != 0) fatal_errno("standard output");
    exit(status);
}
