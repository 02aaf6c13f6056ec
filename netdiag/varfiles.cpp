// Pid and result files under /var, written as the real user only.
#include "netdiag/varfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/plain_file.h"
#include "fileutils/tree.h"

// Settles the process on its real user and handles small state files on that user's behalf. The
// file helpers expect the ids to be given up first, so that the kernel checks their opens, renames
// and removals against the real user. They share no state; failures come back as results or are
// passed over.
void drop_to_real_user() {
    // Group first: once the user id is given up, setgid may no longer work.
    checked_setgid(getgid());
    checked_setuid(getuid());
}

void write_pid_file(const char* path, long number) {
    int fd = open_plain_file(path, O_TRUNC);
    if (fd == plain_file_refused) warn_message("warning: %s is not a plain file, left alone", path);
    if (fd < 0) return;
    char line[24];
    int n = snprintf(line, sizeof line, "%ld\n", number);
    write_all(fd, line, n);
    close(fd);
}

int replace_file(const char* path, const char* temporary, const char* text, size_t length) {
    // With O_EXCL the open fails on an existing name, even a dangling link, so one removal and one
    // retry follow.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temporary, flags, 0666);
    if (fd < 0 && errno == EEXIST && unlink(temporary) == 0) fd = open(temporary, flags, 0666);
    if (fd < 0) return -1;
    bool written = write_all(fd, text, length) == static_cast<ssize_t>(length);
    // A delayed write error may surface only at close, so the rename has to wait for its result.
    if (close(fd) != 0) written = false;
    if (written && rename(temporary, path) == 0) return 0;
    unlink(temporary);
    return -1;
}

char* read_regular_file(const char* path, size_t* length) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open before its type can be
    // checked.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    char* text = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The spare byte lets end of file show without growing: for 100 bytes room is 101, and the
        // second read returns 0.
        size_t size = 0, room = static_cast<size_t>(st.st_size) + 1;
        text = static_cast<char*>(checked_alloc(room + 1));
        for (;;) {
            if (size == room) {
                room *= 2;
                text = static_cast<char*>(checked_realloc(text, room + 1));
            }
            ssize_t n = read_retry(fd, text + size, room - size);
            if (n < 0) {
                free(text);
                text = nullptr;
                break;
            }
            if (n == 0) break;
            size += n;
        }
        if (text) {
            text[size] = '\0';
            *length = size;
        }
    }
    close(fd);
    return text;
}

void remove_quietly(const char* path) { remove_path(path, remove_force); }
