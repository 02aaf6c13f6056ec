#pragma once
// Files that root writes at well-known paths in directories other users can
// write to (/var): only a regular file that has no other name is written.
// A symbolic or hard link planted at the path would make the write land in
// another file, and a FIFO would block the writer for ever.

// The result of open_plain_file when something other than a plain file
// stands at the path (a link, a second name, a FIFO, a device, a directory).
inline constexpr int plain_file_refused = -2;

// Opens `path` for writing, creating it (mode 0666 less the mask) when it is
// missing.  `flags` may hold O_APPEND and O_TRUNC; the truncation happens
// only once the file has passed the check.  Returns the descriptor
// (close-on-exec), plain_file_refused, or -1 when the path cannot be opened
// at all (errno tells why).
int open_plain_file(const char* path, int flags);
