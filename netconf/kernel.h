#pragma once
// The one place where the network configuration applets talk to the kernel:
// every interface, route, ARP, VLAN and overlay request goes through
// kernel_request, and the /proc tables are opened from the paths below.
// Tests replace the request routine or the paths to show the display code
// kernels and counter-file versions the machine does not have.
#include <cstdio>

enum kernel_table : unsigned char {
    table_interface_counters,   // /proc/net/dev
    table_routes,               // /proc/net/route
    table_arp_cache,            // /proc/net/arp
    table_vlan_config,          // /proc/net/vlan/config
    table_tcp_sockets,          // /proc/net/tcp
    table_udp_sockets,          // /proc/net/udp
    table_raw_sockets,          // /proc/net/raw
    table_unix_sockets,         // /proc/net/unix
    kernel_table_count
};

extern const char* kernel_table_paths[kernel_table_count];

// The request routine; ioctl(2) unless a test installed another.
extern int (*kernel_request_routine)(int fd, unsigned long request, void* arg);

int kernel_request(int fd, unsigned long request, void* arg);
// "name: error text" as a warning; returns the negative result.
int kernel_request_or_warn(int fd, unsigned long request, void* arg, const char* name);
// "name: error text", then the fatal path.
void kernel_request_or_die(int fd, unsigned long request, void* arg, const char* name);
// The formatted text, ": " and the error text, then the fatal path.
void kernel_request_or_fail_fmt(int fd, unsigned long request, void* arg, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Null (errno set) when the table cannot be opened.
FILE* open_kernel_table(kernel_table table);
const char* kernel_table_path(kernel_table table);
