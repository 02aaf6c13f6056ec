#pragma once
// Socket addresses: host and port texts to addresses and back, and sockets
// connected or bound with the common messages.
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdint>

// One heap block: the length, then that many bytes of socket address.
// Released by the caller with free().
struct socket_address {
    uint32_t length;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } u;
};

// "host[:port]" (IPv6 also as "[v6]:port"); fatal "bad address '%s'" on failure.
socket_address* resolve_host(const char* text, int default_port);
socket_address* resolve_numeric(const char* text, int default_port);
socket_address* resolve_host_or_none(const char* text, int default_port);
void set_address_port(socket_address* address, int port);   // host order; IPv4 and IPv6
char* address_numeric_host(const socket_address* address);
char* address_numeric_host_port(const socket_address* address);   // "h:p", IPv6 "[h]:p"
char* address_host_name(const socket_address* address);
void connect_or_die(int fd, const struct sockaddr* address, socklen_t length);
int connect_stream(const socket_address* address);
void set_broadcast_option(int fd);
void set_reuse_address_option(int fd);
int bound_socket(const char* text, int port, int type);
int bound_udp_socket(const char* text, int port);
int bound_tcp_socket(const char* text, int port);
// Result in network order; default_port in host order.
uint16_t port_from_text(const char* text, const char* protocol, uint16_t default_port);
char* ipv4_to_name_cached(const struct sockaddr_in* address, int flags, uint32_t netmask);
int resolve_route_address(const char* text, struct sockaddr_in* out);
