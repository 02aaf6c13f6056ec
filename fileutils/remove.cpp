// remove_path: removes a file, or (with remove_recurse) a directory tree.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/applets.h"
#include "core/messages.h"
#include "core/paths.h"
#include "fileutils/tree.h"
#include "fileutils/tree_open.h"

namespace {

// Removes a path by working downwards through directory descriptors: names are examined and
// unlinked relative to the opened parent, while the longer joined path serves for messages.
// remove_at looks at an entry without following links and either unlinks it or hands it to
// remove_directory, which calls remove_at for the entries inside and then removes the emptied
// directory. Declining a question counts as success. A failure is carried up as -1 while the
// siblings are still processed.
bool ask(const char* question, const char* path) {
    fflush(stdout);
    fprintf(stderr, question, current_applet, path);
    return ask_yes_no();
}

// faccessat follows symbolic links here, so remove_at rules out a link before asking this.
bool writable(int dir_fd, const char* name) { return faccessat(dir_fd, name, W_OK, 0) == 0; }

int remove_at(int dir_fd, const char* name, const char* path, unsigned flags);

// The contents of a directory, then (unless declined) the directory itself.
int remove_directory(int dir_fd, const char* name, const char* path, const struct stat& st,
                     unsigned flags) {
    if (!(flags & remove_recurse)) {
        warn_message("%s: is a directory", path);
        return -1;
    }
    if (((flags & remove_ask_first) ||
         (!(flags & remove_force) && !writable(dir_fd, name) && isatty(0))) &&
        !ask("%s: descend into directory '%s'? ", path))
        return 0;
    int fd = open_seen_directory(dir_fd, name, path, &st, false);
    if (fd < 0) return -1;
    // On success the stream owns fd, which stays usable as the base for the entries until closedir
    // closes it; only the failing branch closes fd itself.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        warn_errno("can't open '%s'", path);
        close(fd);
        return -1;
    }
    int status = 0;
    while (struct dirent* entry = readdir(dir)) {
        const char* entry_name = entry->d_name;
        if (is_dot_entry(entry_name)) continue;
        char* entry_path = join_path(path, entry_name);
        if (remove_at(fd, entry_name, entry_path, flags) < 0) status = -1;
        free(entry_path);
    }
    if (closedir(dir) != 0) {
        warn_errno("cannot close '%s'", path);
        return -1;
    }
    if ((flags & remove_ask_first) && !ask("%s: remove directory '%s'? ", path)) return status;
    // An entry that was kept, by refusal or failure, leaves the directory non-empty, so this call
    // fails and the result is -1.
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        warn_errno("cannot remove '%s'", path);
        return -1;
    }
    return status;
}

int remove_at(int dir_fd, const char* name, const char* path, unsigned flags) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            // With remove_force a missing path already counts as removed.
            if (flags & remove_force) return 0;
            warn_errno("cannot remove '%s'", path);
            return -1;
        }
        warn_errno("cannot stat '%s'", path);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return remove_directory(dir_fd, name, path, st, flags);
    if (((flags & remove_ask_first) || (!(flags & remove_force) && !S_ISLNK(st.st_mode) &&
                                        !writable(dir_fd, name) && isatty(0))) &&
        !ask("%s: remove '%s'? ", path))
        return 0;
    if (unlinkat(dir_fd, name, 0) != 0) {
        warn_errno("cannot remove '%s'", path);
        return -1;
    }
    return 0;
}

}  // namespace

int remove_path(const char* path, unsigned flags) {
    return remove_at(AT_FDCWD, path, path, flags);
}
