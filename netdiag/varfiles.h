#pragma once
// The pid and result files that ping and traceroute keep under /var for the
// gateway's management processes, and the end of the set-user-id phase.
#include <sys/types.h>
#include <cstddef>

// Gives up set-user-id and set-group-id rights for good (fatal "setgid" /
// "setuid" on failure).  Called as soon as the raw sockets are open, before
// any name is resolved or any file is touched.
void drop_to_real_user();

// Creates or truncates `path` and writes "%d\n" with `number`.  Anything but
// a plain file at the path (a symbolic or hard link, a FIFO) is left alone
// with a warning; when the file cannot be opened the write is skipped
// without a message.
void write_pid_file(const char* path, long number);

// Replaces `path` by a file holding `length` bytes of `text`: the bytes go to
// the fresh file `temporary` (any old file or link of that name is removed
// first) which is then renamed over `path`, so that a reader sees either the
// old or the new content and a planted link redirects nothing.  Returns 0,
// or -1 (without a message) when nothing was replaced.
int replace_file(const char* path, const char* temporary, const char* text, size_t length);

// The content of the regular file `path` in fresh memory (NUL-terminated;
// the length in *length), or null when it is absent, not a regular file, a
// symbolic link or unreadable.
char* read_regular_file(const char* path, size_t* length);

// Removes `path` (a link itself, never what it points to); absence is fine.
void remove_quietly(const char* path);
