// Kernel requests and /proc tables of the network configuration applets.
#include "netconf/kernel.h"

#include <sys/ioctl.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/messages.h"

// Sends ioctl requests through a replaceable function pointer and layers three failure policies on
// top: warn and return, stop with a name and the error text, or stop with a formatted message. The
// /proc paths sit in an array indexed by kernel_table, so their order must follow that enum.
const char* kernel_table_paths[kernel_table_count] = {
    "/proc/net/dev",
    "/proc/net/route",
    "/proc/net/arp",
    "/proc/net/vlan/config",
    "/proc/net/tcp",
    "/proc/net/udp",
    "/proc/net/raw",
    "/proc/net/unix",
};

namespace {

int system_request(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

}  // namespace

int (*kernel_request_routine)(int fd, unsigned long request, void* arg) = system_request;

int kernel_request(int fd, unsigned long request, void* arg) {
    return kernel_request_routine(fd, request, arg);
}

// warn_errno runs straight after the failed request, while errno still belongs to it; a call
// placed between them could replace the reason.
int kernel_request_or_warn(int fd, unsigned long request, void* arg, const char* name) {
    int rc = kernel_request(fd, request, arg);
    if (rc < 0) warn_errno("%s", name);
    return rc;
}

void kernel_request_or_die(int fd, unsigned long request, void* arg, const char* name) {
    if (kernel_request(fd, request, arg) < 0) fatal_errno_text(name);
}

void kernel_request_or_fail_fmt(int fd, unsigned long request, void* arg, const char* fmt, ...) {
    if (kernel_request(fd, request, arg) >= 0) return;
    // The error text is taken before the message is formatted, because output calls may overwrite
    // errno.
    const char* err = strerror(errno);   // appended even when errno is 0
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, err);
    va_end(ap);
    fail_exit();
}

const char* kernel_table_path(kernel_table table) { return kernel_table_paths[table]; }

FILE* open_kernel_table(kernel_table table) { return fopen(kernel_table_paths[table], "r"); }
