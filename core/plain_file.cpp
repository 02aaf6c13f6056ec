// Writing at fixed paths without being redirected by what others planted.
#include "core/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

int open_plain_file(const char* path, int flags) {
    // Non-blocking: opening a FIFO for writing fails at once instead of
    // waiting for a reader.  No O_TRUNC yet: a planted second name of some
    // other file must not empty it.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                            (flags & O_APPEND), 0666);
    if (fd < 0) {
        bool planted = errno == ELOOP || errno == ENXIO || errno == EISDIR;
        return planted ? plain_file_refused : -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return plain_file_refused;
    }
    if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
