#pragma once
// Shared by the copy, walk and removal routines: a directory opened relative
// to its parent and checked against the status taken just before.
#include <sys/stat.h>

// How a directory that cannot be opened is named in the warning: the copy
// and removal routines say "can't open 'path'", the walk gives the bare path.
enum class open_warning { cannot_open, bare_path };

// Opens `name` below `dir_fd` as a directory (not through a symbolic link
// unless `follow`) and checks that it is the one `seen` describes.  On any
// failure warns with the path and the reason and returns -1.
int open_seen_directory(int dir_fd, const char* name, const char* path, const struct stat* seen,
                        bool follow, open_warning warning = open_warning::cannot_open);

// ask_to_replace for `name` below `dir_fd`; `path` is shown.
int ask_to_replace_at(int dir_fd, const char* name, const char* path, unsigned flags);

// "." or "..".
inline bool is_dot_entry(const char* name) {
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
