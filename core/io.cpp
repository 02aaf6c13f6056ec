// Reading and writing descriptors, files, links and streams.
#include "core/io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/messages.h"

// ---- reading and writing --------------------------------------------------

ssize_t read_retry(int fd, void* buf, size_t len) {
    ssize_t n;
    // Only an interrupted call is repeated. A short read is handed back as it is; read_all is the
    // one that goes on.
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

// A count below len means the input ended early. An error returns a negative value even when some
// bytes have already arrived in buf.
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
    // close may change errno, and callers such as read_whole_file still report the read error from
    // it.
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

// A size of 0 or less copies until the input ends, and a negative target reads the data and drops
// it. An early end is not an error here: the smaller count is returned without a warning.
int64_t copy_fd(int from, int to, int64_t size) {
    if (from < 0) return -1;
    // Pipes from tar's decoder child and large files: a few big reads
    // beat many page-sized ones.
    char buffer[64 * 1024];
    int64_t total = 0;
    int64_t remaining = size;
    for (;;) {
        size_t want = sizeof buffer;
        // Never asks for more than is left, so data after the wanted part stays unread in a pipe.
        // For 100000 bytes, a full first read of 65536 leaves 34464 for the next.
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
    // Must be caught here, since copy_fd takes 0 as "until the end".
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
    // Rounds up to the next value whose low ten bits are set: 0 becomes 1023 and 5000 becomes
    // 5119. The caller's limit still wins if it is smaller.
    size |= 1023;
    if (size < limit) limit = size;
    char* buf = static_cast<char*>(checked_alloc(limit + 1));
    ssize_t n = read_and_close(fd, buf, limit);
    if (n < 0) fatal_errno("'%s'", path);
    buf = static_cast<char*>(checked_realloc(buf, n + 1));
    buf[n] = '\0';
    // On entry this held the most bytes to read, now it holds the bytes got. Callers need it for
    // contents with zero bytes, where strlen would stop short.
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
        // readlinkat cuts a long target without notice and adds no terminator, so a full buffer
        // may hold only part of it. A 64-byte target fills the first buffer and is read again with
        // 128.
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

// ---- terminals and descriptors --------------------------------------------

namespace {

// The terminal's own value comes first, then the environment variable, then the fallback. Results
// outside 2..29999 give the fallback too: "-1" turns into 65535 in 16 bits and is refused.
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
    // Zeros send both values on to the environment and the fallback, so the outputs are filled
    // even when fd is no terminal. The returned code tells the caller which case it was.
    if (rc != 0) ws = {};
    if (rows) *rows = size_or_default(ws.ws_row, "LINES", 24);
    if (columns) *columns = size_or_default(ws.ws_col, "COLUMNS", 80);
    return rc;
}

void set_close_on_exec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// ---- streams --------------------------------------------------------------

namespace {

char* read_line(FILE* stream) {
    char* line = nullptr;
    size_t size = 0, len = 0;
    int ch;
    bool any = false;
    while ((ch = getc(stream)) != EOF) {
        any = true;
        if (ch == '\0') break;
        if (len + 2 > size) {
            size += 80;
            line = static_cast<char*>(checked_realloc(line, size));
        }
        line[len++] = static_cast<char>(ch);
        if (ch == '\n') break;
    }
    if (!any) return nullptr;
    // A line made of a lone zero byte has stored nothing, so an empty text is allocated to keep it
    // distinct from the null at the end of input.
    if (!line) line = static_cast<char*>(checked_zalloc(1));
    if (len > 0 && line[len - 1] == '\n') --len;
    line[len] = '\0';
    return line;
}

}  // namespace

char* read_stream_line(FILE* stream) { return read_line(stream); }

int poll_retry(struct pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        int rc = poll(fds, count, timeout_ms);
        if (rc >= 0) return rc;
        // An interruption or a passing lack of memory leads to another try; other errors are
        // warned about and returned to the caller.
        if (errno != EINTR && errno != ENOMEM) {
            warn_errno("poll");
            return rc;
        }
        if (timeout_ms > 0) --timeout_ms;
    }
}
