#pragma once
// Reading and writing: whole transfers that retry interrupted calls, copies
// between descriptors, whole files, symbolic links and stream lines.
#include <sys/types.h>
#include <poll.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

ssize_t read_retry(int fd, void* buf, size_t len);
ssize_t write_retry(int fd, const void* buf, size_t len);
ssize_t read_all(int fd, void* buf, size_t len);
ssize_t write_all(int fd, const void* buf, size_t len);
ssize_t read_and_close(int fd, void* buf, size_t len);
void read_exact(int fd, void* buf, size_t len);
unsigned char read_one_byte(int fd);
int64_t copy_fd(int from, int to, int64_t size);          // -1 on failure
void copy_fd_exact(int from, int to, int64_t size);
// Fresh NUL-terminated buffer; *limit (if given) caps the size in and
// returns the count read.
char* read_whole_file(const char* path, size_t* limit);
// The target of a symbolic link, in fresh memory; null (errno set) when it
// cannot be read.  The path form reads relative to the working directory.
char* read_link_at(int dir_fd, const char* name);
char* read_link_alloc(const char* path);
char* read_link_or_warn(const char* path);
char* read_stream_line(FILE* stream);   // fresh, without its newline; null at the end

int poll_retry(struct pollfd* fds, nfds_t count, int timeout_ms);
void set_close_on_exec(int fd);
// The size of the terminal on `fd` (LINES and COLUMNS stand in for a zero
// size, 24 by 80 for anything unusable); the ioctl's result.
int terminal_size(int fd, unsigned* columns, unsigned* rows);
