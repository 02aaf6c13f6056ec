// Joining and splitting paths; making directories.
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/messages.h"
#include "core/text.h"

// ---- joining and splitting ------------------------------------------------

char* join_path(const char* dir, const char* name) {
    // The null must be replaced before it reaches the "%s" conversion.
    if (!dir) dir = "";
    while (*name == '/') ++name;
    const char* slash = ends_with_char(dir, '/') ? "" : "/";
    return checked_format("%s%s%s", dir, slash, name);
}

// Returns a pointer into `path`, not a copy; "a/b" gives "b", but "a/b/" gives an empty string.
const char* path_last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return path;
    if (slash == path && slash[1] == '\0') return path;   // "/" itself
    return slash + 1;
}

const char* path_last_component_strip(char* path) {
    // Cuts the caller's buffer in place, so it must be writable; stopping at length 1 keeps "/"
    // intact.
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    return path_last_component(path);
}

// ---- making directories ---------------------------------------------------

namespace {

bool is_directory(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes as one.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one directory, or every missing leading component of it; 1: the
// last component existed already, 0: created, -1: failed (errno set).
int create_components(char* path, bool with_parents) {
    // Without parents, a directory that already exists is a failure.
    if (!with_parents) return mkdir(path, 0777) == 0 ? 0 : -1;
    char* p = path;
    for (;;) {
        while (*p == '/') ++p;
        while (*p && *p != '/') ++p;
        // The path is cut here for mkdir and mended afterwards: "a/b/c" makes "a", "a/b", then
        // "a/b/c".
        char saved = *p;
        bool last = saved == '\0';
        if (!last) {
            // Only slashes left: the component just read is the last one.
            const char* rest = p;
            while (*rest == '/') ++rest;
            last = *rest == '\0';
        }
        *p = '\0';
        int rc = mkdir(path, 0777);
        // Kept because the stat in is_directory may overwrite errno.
        int err = errno;
        bool existing = rc != 0 && err == EEXIST && is_directory(path);
        *p = saved;
        if (rc != 0 && !existing) {
            errno = err;
            return -1;
        }
        if (last) return existing ? 1 : 0;
    }
}

}  // namespace

int make_directory(const char* path, long mode, bool with_parents) {
    // umask can be read only by setting it, hence two calls. With an explicit mode the owner's
    // write and search bits are unmasked, so new parents can be filled: 0322 becomes 022.
    mode_t old_mask = umask(0);
    umask(mode == -1 ? old_mask : old_mask & ~static_cast<mode_t>(S_IWUSR | S_IXUSR));
    char* copy = checked_strdup(path);
    int created = create_components(copy, with_parents);
    free(copy);
    int result = 0;
    if (created < 0) {
        warn_errno("cannot %s directory '%s'", "create", path);
        result = -1;
    } else if (created == 0) {
        // chmod ignores the mask, so the last component gets exactly this mode; a directory that
        // existed already keeps its own.
        mode_t final_mode = mode == -1 ? (0777 & ~old_mask) : static_cast<mode_t>(mode);
        if (chmod(path, final_mode) != 0) {
            warn_errno("cannot %s directory '%s'", "set permissions of", path);
            result = -1;
        }
    }
    // The mask belongs to the whole process, so it is restored after failures too.
    umask(old_mask);
    return result;
}
