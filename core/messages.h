#pragma once
// Messages in the common form and the fatal path.
// Every diagnostic reads "applet: text[: error text]\n" and is written in one
// piece to standard error (after flushing standard output) and/or the
// system log, as message_sinks selects.
#include <cstdarg>
#include <cstdint>

#define KX_PRINTF(f, a) __attribute__((format(printf, f, a)))

enum : uint8_t { sink_stderr = 1, sink_syslog = 2 };
extern uint8_t message_sinks;        // 0 suppresses every error message
extern int exit_code_on_failure;     // status of the fatal path
extern int fatal_delay_seconds;      // init: never return to the kernel

void warn_message(const char* fmt, ...) KX_PRINTF(1, 2);
void warn_errno(const char* fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal_message(const char* fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal_errno(const char* fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void fatal_errno_text(const char* text);
[[noreturn]] void fatal_resolver(int resolver_error, const char* fmt, ...) KX_PRINTF(2, 3);
// The fatal forms with the run's exit status stated at the call.
[[noreturn]] void fatal_status_message(int status, const char* fmt, ...) KX_PRINTF(2, 3);
[[noreturn]] void fatal_status_errno(int status, const char* fmt, ...) KX_PRINTF(2, 3);
void info_message(const char* fmt, ...) KX_PRINTF(1, 2);
// The composer behind all of the above; error_text may be null.
void emit_message(const char* fmt, va_list args, const char* error_text);

[[noreturn]] void fail_exit();
[[noreturn]] void fail_exit_status(int status);   // fail_exit with this status

// Every fatal path inside the scope ends with `status`; the status before
// is back when the scope ends.
//     failure_status_scope scope(242);
class failure_status_scope {
public:
    explicit failure_status_scope(int status) : saved_(exit_code_on_failure) {
        exit_code_on_failure = status;
    }
    failure_status_scope(const failure_status_scope&) = delete;
    failure_status_scope& operator=(const failure_status_scope&) = delete;
    ~failure_status_scope() { exit_code_on_failure = saved_; }

private:
    int saved_;
};
[[noreturn]] void flush_stdout_and_exit(int status);
