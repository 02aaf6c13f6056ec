#pragma once
// Messages in the common form, the fatal path and the checked wrappers.
// Every diagnostic reads "applet: text[: error text]\n" and is written in one
// piece to standard error (after flushing standard output) and/or the
// system log, as message_sinks selects.
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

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

// Memory.
void* checked_alloc(size_t size);
void* checked_zalloc(size_t size);
void* checked_realloc(void* ptr, size_t size);
char* checked_strdup(const char* text);
char* checked_format(const char* fmt, ...) KX_PRINTF(1, 2);
void checked_setenv(const char* name, const char* value);

// Files and descriptors.
int checked_open(const char* path, int flags, mode_t mode = 0666);
int open_or_warn(const char* path, int flags, mode_t mode = 0666);
FILE* checked_fopen(const char* path, const char* mode);
DIR* checked_opendir(const char* path);
DIR* opendir_or_warn(const char* path);
void checked_stat(const char* path, struct stat* buf);
void checked_chdir(const char* path);
int checked_socket(int domain, int type, int protocol);
void checked_bind(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t checked_sendto(int fd, const void* buf, size_t len, const struct sockaddr* addr,
                       socklen_t addrlen);
void checked_dup2(int from, int to);
void move_fd(int from, int to);
void checked_pipe(int fds[2]);
off_t checked_lseek(int fd, off_t offset, int whence);
void checked_setuid(uid_t uid);
void checked_setgid(gid_t gid);
int checked_ioctl(int fd, unsigned long request, void* arg, const char* name);
int ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name);
int ioctl_or_fail_fmt(int fd, unsigned long request, void* arg, const char* fmt, ...)
    KX_PRINTF(4, 5);

// Reading and writing.
ssize_t read_retry(int fd, void* buf, size_t len);
ssize_t write_retry(int fd, const void* buf, size_t len);
ssize_t read_all(int fd, void* buf, size_t len);
ssize_t write_all(int fd, const void* buf, size_t len);
ssize_t read_and_close(int fd, void* buf, size_t len);
void read_exact(int fd, void* buf, size_t len);
unsigned char read_one_byte(int fd);
int64_t copy_fd(int from, int to, int64_t size);          // -1 on failure
void copy_fd_exact(int from, int to, int64_t size);
// Fresh NUL-terminated buffer; *limit (if given) caps the size in and
// returns the count read.
char* read_whole_file(const char* path, size_t* limit);
// The target of a symbolic link, in fresh memory; null (errno set) when it
// cannot be read.  The path form reads relative to the working directory.
char* read_link_at(int dir_fd, const char* name);
char* read_link_alloc(const char* path);
char* read_link_or_warn(const char* path);

// Small routines.
int terminal_size(int fd, unsigned* columns, unsigned* rows);
void set_close_on_exec(int fd);
char* join_path(const char* dir, const char* name);
const char* path_last_component(const char* path);
const char* path_last_component_strip(char* path);
const char* ends_with_char(const char* text, char ch);   // null: no
