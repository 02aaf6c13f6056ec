// Allocations and system calls whose failure ends the run (or warns).
#include "core/checked.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/messages.h"

// ---- memory ---------------------------------------------------------------

void* checked_alloc(size_t size) {
    void* p = malloc(size);
    // A null result counts as failure only for a non-zero size, because malloc(0) may rightly
    // return null. Callers asking for zero bytes must be ready for that.
    if (!p && size) fatal_message("memory exhausted");
    return p;
}

// Works like checked_alloc, but the block is zero-filled, so pointers in a new record start out
// null. cached_name_of in core/convert.cpp relies on this to end its list.
void* checked_zalloc(size_t size) {
    void* p = calloc(1, size);
    if (!p && size) fatal_message("memory exhausted");
    return p;
}

void* checked_realloc(void* ptr, size_t size) {
    // A null ptr makes realloc act as malloc, so loops that grow a buffer can start from nullptr.
    // The old pointer must not be used afterwards.
    void* p = realloc(ptr, size);
    if (!p && size) fatal_message("memory exhausted");
    return p;
}

char* checked_strdup(const char* text) {
    // Null passes through as null, so optional texts can be copied without a test first.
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
    // The result code is tested rather than out, whose value is not defined after a failure. On
    // success the caller owns the text and frees it.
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

// Hands back -1 after the warning, so the caller must test the result before using it.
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
    // Without this return, equal numbers would make dup2 do nothing and the close below would then
    // shut the very descriptor wanted. For 5 and 0, the open file ends up on 0 alone.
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
        // Only a seek from the start has an offset that names a place in the file, so only that
        // message shows it.
        if (whence == SEEK_SET)
            fatal_errno("lseek(%llu)", static_cast<unsigned long long>(offset));
        fatal_errno("lseek");
    }
    return pos;
}

void checked_setuid(uid_t uid) {
    if (setuid(uid) != 0) fatal_errno("setuid");
}

// When both ids are given up, this call goes before checked_setuid: once the process has lost
// root, the system refuses the group change.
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
    // The name goes in as an argument, not as the format, so a percent sign in it stays plain
    // text.
    if (rc < 0) warn_errno("%s", name);
    return rc;
}

int ioctl_or_fail_fmt(int fd, unsigned long request, void* arg, const char* fmt, ...) {
    int rc = ioctl(fd, request, arg);
    if (rc < 0) {
        // The error text is appended even when the error number is 0.
        const char* err = strerror(errno);
        // The error text above is fetched first, since later calls may change errno.
        va_list ap;
        va_start(ap, fmt);
        emit_message(fmt, ap, err);
        va_end(ap);
        fail_exit();
    }
    return rc;
}
