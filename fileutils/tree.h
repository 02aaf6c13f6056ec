#pragma once
// Copying, walking and removing file trees.  Every routine reports problems
// as warnings in the common form and returns a status; none ends the process.
//
// Recursion is done relative to opened directories: each directory is opened
// with O_NOFOLLOW|O_DIRECTORY (unless links are to be followed) and checked
// against the status taken a moment before, so a directory swapped for a
// symbolic link while the routines run is never entered.
#include <sys/stat.h>

// copy_path flags.
enum copy_flags : unsigned {
    copy_keep_attributes = 0x1,   // times, owner and permissions
    copy_follow_links = 0x2,      // copy what a symbolic link points to
    copy_recurse = 0x4,
    copy_force = 0x8,             // not read by copy_path; keeps cp from asking
    copy_ask_first = 0x10,        // ask before replacing or removing
    copy_as_hard_link = 0x20,     // link instead of copying
    copy_as_symlink = 0x40,
};

// remove_path flags: the same bits as for copying.
enum remove_flags : unsigned {
    remove_recurse = 0x4,
    remove_force = 0x8,
    remove_ask_first = 0x10,
};

// walk_tree flags.
enum walk_flags : unsigned {
    walk_recurse = 0x1,
    walk_follow_all = 0x2,       // follow every symbolic link
    walk_follow_top = 0x4,       // follow symbolic links given at depth 0
    walk_directory_last = 0x8,   // on_directory after the contents
};

// Reads one line from standard input; 1 when its first character that is not
// white space is "y" or "Y", else 0 (also at end of input).
int ask_yes_no();

// With copy_ask_first asks "applet: overwrite 'path'? " and gives 0 unless the
// answer is yes; then removes the path: 1 when done, -1 (warned) on failure.
int ask_to_replace(const char* path, unsigned flags);

// 0 on success (or when the user declined to replace something), -1 on failure.
int copy_path(const char* source, const char* destination, unsigned flags);

// 0 on success (or when declined), -1 on failure.
int remove_path(const char* path, unsigned flags);

// The actions get the path, its status, the user data and the depth; a null
// action counts as one returning 1.  on_directory may return 2 to skip the
// directory's contents.  While an action runs, walk_position names the entry
// relative to its opened parent directory; actions that change the entry
// should go through it (fchmodat(walk_position.dir_fd, walk_position.name,
// ...)) so that they stay inside the tree being walked.
typedef int (*walk_action)(const char* path, const struct stat* status, void* data, int depth);
struct walk_place {
    int dir_fd;         // AT_FDCWD at depth 0
    const char* name;   // the path itself at depth 0
};
extern walk_place walk_position;

// 1 when every action succeeded, else 0.
int walk_tree(const char* path, unsigned flags, walk_action on_file, walk_action on_directory,
              void* data, int depth);

// Calls stat_routine (stat or lstat): -1 with the warning "cannot stat '%s'"
// when it fails for a reason other than a missing file, 0 when the path does
// not exist, 3 for a directory, 1 for anything else.
int path_kind(const char* path, struct stat* status, int (*stat_routine)(const char*, struct stat*));
