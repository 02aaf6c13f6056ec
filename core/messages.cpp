// Messages, the fatal path and the checked wrappers.
#include "core/messages.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"

uint8_t message_sinks = sink_stderr;
int exit_code_on_failure = 1;
int fatal_delay_seconds = 0;

void emit_message(const char* fmt, va_list args, const char* error_text) {
    if (message_sinks == 0) return;
    char* text = nullptr;
    if (vasprintf(&text, fmt ? fmt : "", args) < 0) return;
    size_t prefix_len = strlen(current_applet) + 2;
    char* line;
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
    if (fflush(stdout) != 0) fatal_errno("standard output");
    exit(status);
}

// ---- memory ---------------------------------------------------------------

void* checked_alloc(size_t size) {
    void* p = malloc(size);
    if (!p && size) fatal_message("memory exhausted");
    return p;
}

void* checked_zalloc(size_t size) {
    void* p = calloc(1, size);
    if (!p && size) fatal_message("memory exhausted");
    return p;
}

void* checked_realloc(void* ptr, size_t size) {
    void* p = realloc(ptr, size);
    if (!p && size) fatal_message("memory exhausted");
    return p;
}

char* checked_strdup(const char* text) {
    if (!text) return nullptr;
    char* p = strdup(text);
    if (!p) fatal_message("memory exhausted");
    return p;
}

char* checked_format(const char* fmt, ...) {
    char* out;
    va_list ap;
    va_start(ap, fmt);
    int rc = vasprintf(&out, fmt, ap);
    va_end(ap);
    if (rc < 0) fatal_message("memory exhausted");
    return out;
}

void checked_setenv(const char* name, const char* value) {
    if (setenv(name, value, 1) != 0) fatal_message("memory exhausted");
}

// ---- files and descriptors ------------------------------------------------

int checked_open(const char* path, int flags, mode_t mode) {
    int fd = open(path, flags, mode);
    if (fd < 0) fatal_errno("can't open '%s'", path);
    return fd;
}

int open_or_warn(const char* path, int flags, mode_t mode) {
    int fd = open(path, flags, mode);
    if (fd < 0) warn_errno("can't open '%s'", path);
    return fd;
}

FILE* checked_fopen(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    if (!f) fatal_errno("can't open '%s'", path);
    return f;
}

DIR* checked_opendir(const char* path) {
    DIR* d = opendir(path);
    if (!d) fatal_errno("can't open '%s'", path);
    return d;
}

DIR* opendir_or_warn(const char* path) {
    DIR* d = opendir(path);
    if (!d) warn_errno("can't open '%s'", path);
    return d;
}

void checked_stat(const char* path, struct stat* buf) {
    if (stat(path, buf) != 0) fatal_errno("can't stat '%s'", path);
}

void checked_chdir(const char* path) {
    if (chdir(path) != 0) fatal_errno("chdir(%s)", path);
}

int checked_socket(int domain, int type, int protocol) {
    int fd = socket(domain, type, protocol);
    if (fd < 0) fatal_errno("socket");
    return fd;
}

void checked_bind(int fd, const struct sockaddr* addr, socklen_t len) {
    if (bind(fd, addr, len) != 0) fatal_errno("bind");
}

ssize_t checked_sendto(int fd, const void* buf, size_t len, const struct sockaddr* addr,
                       socklen_t addrlen) {
    ssize_t n = sendto(fd, buf, len, 0, addr, addrlen);
    if (n < 0) fatal_errno("sendto");
    return n;
}

void checked_dup2(int from, int to) {
    if (dup2(from, to) != to) fatal_errno("can't duplicate file descriptor");
}

void move_fd(int from, int to) {
    if (from == to) return;
    checked_dup2(from, to);
    close(from);
}

void checked_pipe(int fds[2]) {
    if (pipe(fds) != 0) fatal_errno("can't create pipe");
}

off_t checked_lseek(int fd, off_t offset, int whence) {
    off_t pos = lseek(fd, offset, whence);
    if (pos == -1) {
        if (whence == SEEK_SET)
            fatal_errno("lseek(%llu)", static_cast<unsigned long long>(offset));
        fatal_errno("lseek");
    }
    return pos;
}

void checked_setuid(uid_t uid) {
    if (setuid(uid) != 0) fatal_errno("setuid");
}

void checked_setgid(gid_t gid) {
    if (setgid(gid) != 0) fatal_errno("setgid");
}

int checked_ioctl(int fd, unsigned long request, void* arg, const char* name) {
    int rc = ioctl(fd, request, arg);
    if (rc < 0) fatal_errno_text(name);
    return rc;
}

int ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name) {
    int rc = ioctl(fd, request, arg);
    if (rc < 0) warn_errno("%s", name);
    return rc;
}

int ioctl_or_fail_fmt(int fd, unsigned long request, void* arg, const char* fmt, ...) {
    int rc = ioctl(fd, request, arg);
    if (rc < 0) {
        // The error text is appended even when the error number is 0.
        const char* err = strerror(errno);
        va_list ap;
        va_start(ap, fmt);
        emit_message(fmt, ap, err);
        va_end(ap);
        fail_exit();
    }
    return rc;
}

// ---- reading and writing --------------------------------------------------

ssize_t read_retry(int fd, void* buf, size_t len) {
    ssize_t n;
    do n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t write_retry(int fd, const void* buf, size_t len) {
    ssize_t n;
    do n = write(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t read_all(int fd, void* buf, size_t len) {
    size_t total = 0;
    while (total < len) {
        ssize_t n = read_retry(fd, static_cast<char*>(buf) + total, len - total);
        if (n < 0) return n;
        if (n == 0) break;
        total += n;
    }
    return total;
}

ssize_t write_all(int fd, const void* buf, size_t len) {
    size_t total = 0;
    while (total < len) {
        ssize_t n = write_retry(fd, static_cast<const char*>(buf) + total, len - total);
        if (n < 0) return n;
        total += n;
    }
    return total;
}

ssize_t read_and_close(int fd, void* buf, size_t len) {
    ssize_t n = read_all(fd, buf, len);
    int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

void read_exact(int fd, void* buf, size_t len) {
    if (read_all(fd, buf, len) != static_cast<ssize_t>(len)) fatal_message("short read");
}

unsigned char read_one_byte(int fd) {
    unsigned char byte;
    read_exact(fd, &byte, 1);
    return byte;
}

int64_t copy_fd(int from, int to, int64_t size) {
    if (from < 0) return -1;
    char buffer[4096];
    int64_t total = 0;
    int64_t remaining = size;
    for (;;) {
        size_t want = sizeof buffer;
        if (size > 0 && remaining < static_cast<int64_t>(want)) want = remaining;
        ssize_t n = read_retry(from, buffer, want);
        if (n == 0) return total;
        if (n < 0) {
            warn_errno("read error");
            return -1;
        }
        if (to >= 0 && write_all(to, buffer, n) != n) {
            warn_errno("write error");
            return -1;
        }
        total += n;
        if (size > 0 && (remaining -= n) == 0) return total;
    }
}

void copy_fd_exact(int from, int to, int64_t size) {
    if (size == 0) return;
    int64_t copied = copy_fd(from, to, size);
    if (copied == -1) fail_exit();
    if (copied != size) fatal_message("short read");
}

char* read_whole_file(const char* path, size_t* limit_inout) {
    uint64_t limit = limit_inout ? *limit_inout : 2147483647u;
    int fd = checked_open(path, O_RDONLY);
    // Kernel pseudo-files report 0 bytes, and most of /proc cannot seek to
    // its end at all: both are read up to 1023 bytes.
    off_t end = lseek(fd, 0, SEEK_END);
    uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    if (end > 0) checked_lseek(fd, 0, SEEK_SET);
    size |= 1023;
    if (size < limit) limit = size;
    char* buf = static_cast<char*>(checked_alloc(limit + 1));
    ssize_t n = read_and_close(fd, buf, limit);
    if (n < 0) fatal_errno("'%s'", path);
    buf = static_cast<char*>(checked_realloc(buf, n + 1));
    buf[n] = '\0';
    if (limit_inout) *limit_inout = n;
    return buf;
}

char* read_link_at(int dir_fd, const char* name) {
    size_t size = 64;
    char* buf = nullptr;
    for (;; size *= 2) {
        buf = static_cast<char*>(checked_realloc(buf, size));
        ssize_t n = readlinkat(dir_fd, name, buf, size);
        if (n < 0) {
            int saved = errno;
            free(buf);
            errno = saved;
            return nullptr;
        }
        if (static_cast<size_t>(n) + 1 <= size) {
            buf[n] = '\0';
            return buf;
        }
    }
}

char* read_link_alloc(const char* path) { return read_link_at(AT_FDCWD, path); }

char* read_link_or_warn(const char* path) {
    char* target = read_link_alloc(path);
    if (!target) warn_message("%s: cannot read link (not a symlink?)", path);
    return target;
}

// ---- small routines -------------------------------------------------------

namespace {

unsigned size_or_default(unsigned value, const char* variable, unsigned fallback) {
    if (value == 0) {
        const char* text = getenv(variable);
        if (text) value = atoi(text);
    }
    uint16_t as16 = static_cast<uint16_t>(value);
    return as16 >= 2 && as16 <= 29999 ? as16 : fallback;
}

}  // namespace

int terminal_size(int fd, unsigned* columns, unsigned* rows) {
    struct winsize ws{};
    int rc = ioctl(fd, TIOCGWINSZ, &ws);
    if (rc != 0) ws = {};
    if (rows) *rows = size_or_default(ws.ws_row, "LINES", 24);
    if (columns) *columns = size_or_default(ws.ws_col, "COLUMNS", 80);
    return rc;
}

void set_close_on_exec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

char* join_path(const char* dir, const char* name) {
    if (!dir) dir = "";
    while (*name == '/') ++name;
    const char* slash = ends_with_char(dir, '/') ? "" : "/";
    return checked_format("%s%s%s", dir, slash, name);
}

const char* path_last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return path;
    if (slash == path && slash[1] == '\0') return path;   // "/" itself
    return slash + 1;
}

const char* path_last_component_strip(char* path) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    return path_last_component(path);
}

const char* ends_with_char(const char* text, char ch) {
    if (!text || !*text) return nullptr;
    const char* last = text + strlen(text) - 1;
    return *last == ch ? last : nullptr;
}
