// walk_tree: calls an action for a path and, with walk_recurse, for
// everything below it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>

#include "core/messages.h"
#include "core/paths.h"
#include "fileutils/tree.h"
#include "fileutils/tree_open.h"

// Walks depth first, working relative to opened directories and telling the running action through
// walk_position where its entry lies. walk_at examines one name, runs the action for it and, for a
// directory under walk_recurse, calls itself for the entries with the opened descriptor as their
// parent. Descriptors and walk_chain links belong to the nested calls, so the depth of the tree
// sets how many exist at once. A failure below a directory is remembered, but the siblings are
// still walked.
walk_place walk_position = {AT_FDCWD, ""};

namespace {

int run_action(walk_action action, int dir_fd, const char* name, const char* path,
               const struct stat& st, void* data, int depth) {
    if (!action) return 1;
    walk_place saved = walk_position;
    walk_position = {dir_fd, name};
    int result = action(path, &st, data, depth);
    // Put back for nested use: an action that calls walk_tree finds its own entry here again
    // afterwards.
    walk_position = saved;
    return result;
}

// The directories being walked, innermost first: a directory met again
// below itself (through a followed link or a bind mount) would never end.
struct walk_chain {
    const walk_chain* up;
    dev_t device;
    ino_t inode;
};

bool on_chain(const walk_chain* chain, const struct stat& st) {
    // Device and inode are compared together, as inode numbers repeat across file systems. Only
    // ancestors are listed, so two sibling links to one directory are both walked when followed.
    for (; chain; chain = chain->up)
        if (chain->device == st.st_dev && chain->inode == st.st_ino) return true;
    return false;
}

int walk_at(int dir_fd, const char* name, const char* path, unsigned flags,
            walk_action on_file, walk_action on_directory, void* data, int depth,
            const walk_chain* chain) {
    bool follow = (flags & walk_follow_all) || ((flags & walk_follow_top) && depth == 0);
    struct stat st;
    if (fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        warn_errno("%s", path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return run_action(on_file, dir_fd, name, path, st, data, depth);
    if (!(flags & walk_recurse))
        return run_action(on_directory, dir_fd, name, path, st, data, depth);

    if (on_chain(chain, st)) {
        warn_message("recursion detected, omitting directory '%s'", path);
        return 0;
    }
    if (!(flags & walk_directory_last)) {
        int result = run_action(on_directory, dir_fd, name, path, st, data, depth);
        if (result == 0) {
            warn_errno("%s", path);
            return 0;
        }
        if (result == 2) return 1;
    }
    int fd = open_seen_directory(dir_fd, name, path, &st, follow, open_warning::bare_path);
    if (fd < 0) return 0;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        warn_errno("%s", path);
        close(fd);
        return 0;
    }
    bool all_good = true;
    // Lives in this frame and stays valid for the nested calls that point to it.
    const walk_chain here = {chain, st.st_dev, st.st_ino};
    while (struct dirent* entry = readdir(dir)) {
        const char* entry_name = entry->d_name;
        if (is_dot_entry(entry_name)) continue;
        char* entry_path = join_path(path, entry_name);
        if (!walk_at(fd, entry_name, entry_path, flags, on_file, on_directory, data, depth + 1,
                     &here))
            all_good = false;
        free(entry_path);
    }
    closedir(dir);
    if (flags & walk_directory_last) {
        // Runs even if some contents failed, and a result of 2 has no special meaning by now.
        if (run_action(on_directory, dir_fd, name, path, st, data, depth) == 0) {
            warn_errno("%s", path);
            return 0;
        }
    }
    return all_good ? 1 : 0;
}

}  // namespace

int walk_tree(const char* path, unsigned flags, walk_action on_file, walk_action on_directory,
              void* data, int depth) {
    return walk_at(AT_FDCWD, path, path, flags, on_file, on_directory, data, depth, nullptr);
}
