#pragma once
// The checked wrappers: allocations and system calls whose failure ends the
// run with the common message ("can't open 'x': error", "memory
// exhausted"), and the *_or_warn forms, which warn and hand the failure back.
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <cstddef>
#include <cstdio>

#include "core/messages.h"

// Memory.
void* checked_alloc(size_t size);
void* checked_zalloc(size_t size);
void* checked_realloc(void* ptr, size_t size);
char* checked_strdup(const char* text);
char* checked_format(const char* fmt, ...) KX_PRINTF(1, 2);
void checked_setenv(const char* name, const char* value);

// Files and descriptors.
int checked_open(const char* path, int flags, mode_t mode = 0666);
int open_or_warn(const char* path, int flags, mode_t mode = 0666);
FILE* checked_fopen(const char* path, const char* mode);
DIR* checked_opendir(const char* path);
DIR* opendir_or_warn(const char* path);
void checked_stat(const char* path, struct stat* buf);
void checked_chdir(const char* path);
int checked_socket(int domain, int type, int protocol);
void checked_bind(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t checked_sendto(int fd, const void* buf, size_t len, const struct sockaddr* addr,
                       socklen_t addrlen);
void checked_dup2(int from, int to);
void move_fd(int from, int to);
void checked_pipe(int fds[2]);
off_t checked_lseek(int fd, off_t offset, int whence);
void checked_setuid(uid_t uid);
void checked_setgid(gid_t gid);
int checked_ioctl(int fd, unsigned long request, void* arg, const char* name);
int ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name);
int ioctl_or_fail_fmt(int fd, unsigned long request, void* arg, const char* fmt, ...)
    KX_PRINTF(4, 5);
