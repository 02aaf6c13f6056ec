// Questions and small shared pieces of the copy, walk and removal routines.
#include "fileutils/tree.h"

#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "core/applets.h"
#include "core/messages.h"
#include "fileutils/tree_open.h"

// Reads confirmations, classifies paths, and opens a directory while checking that it is the one
// examined earlier. ask_to_replace only supplies the current directory to ask_to_replace_at, which
// joins the optional question with the removal. System call failures on a path are warned about
// here, so callers need only pass on the status.
int ask_yes_no() {
    // Byte by byte from the descriptor, so that nothing after the answer's
    // line is taken from a shared standard input.
    int first = 0;
    for (;;) {
        char ch;
        ssize_t n = read(0, &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || ch == '\n') break;
        // Later characters are read and ignored up to the newline: "  yes" counts as y, "no y" as
        // n.
        if (!first && !isspace(static_cast<unsigned char>(ch))) first = ch;
    }
    return first == 'y' || first == 'Y';
}

int ask_to_replace_at(int dir_fd, const char* name, const char* path, unsigned flags) {
    if (flags & copy_ask_first) {
        fflush(stdout);
        fprintf(stderr, "%s: overwrite '%s'? ", current_applet, path);
        if (!ask_yes_no()) return 0;
    }
    if (unlinkat(dir_fd, name, 0) != 0) {
        warn_errno("cannot remove '%s'", path);
        return -1;
    }
    return 1;
}

int ask_to_replace(const char* path, unsigned flags) {
    return ask_to_replace_at(AT_FDCWD, path, path, flags);
}

int path_kind(const char* path, struct stat* status,
              int (*stat_routine)(const char*, struct stat*)) {
    if (stat_routine(path, status) != 0) {
        if (errno == ENOENT) return 0;
        warn_errno("cannot stat '%s'", path);
        return -1;
    }
    return S_ISDIR(status->st_mode) ? 3 : 1;
}

int open_seen_directory(int dir_fd, const char* name, const char* path, const struct stat* seen,
                        bool follow, open_warning warning) {
    bool bare = warning == open_warning::bare_path;
    int fd = openat(dir_fd, name,
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        warn_errno(bare ? "%s" : "can't open '%s'", path);
        return -1;
    }
    struct stat now;
    // fstat describes the directory that was really opened, so a replacement between the caller's
    // status and openat shows as another device or inode; O_NOFOLLOW alone would miss a swapped
    // real directory.
    if (fstat(fd, &now) != 0 || !same_file(now, *seen)) {
        warn_message(bare ? "%s: %s" : "can't open '%s': %s", path, "replaced while in use");
        close(fd);
        return -1;
    }
    return fd;
}
