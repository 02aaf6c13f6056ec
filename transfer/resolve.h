#pragma once
// The transfer clients' own DNS client: asks the server on 127.0.0.1 and ::1.
#include <cstddef>

struct host_record {
    char* name;         // official name
    int family;         // AF_INET or AF_INET6
    int length;         // 4 or 16
    char** addresses;   // null-terminated
};

// Most addresses one record holds; a reply with more is not found.
inline constexpr int max_ipv4_addresses = 22;
inline constexpr int max_ipv6_addresses = 10;

// The kernel's IPv6 switch: a first line other than 1 turns IPv6 lookups
// off; a missing file leaves them on.  A variable so tests can move it.
extern const char* ipv6_switch_file;

// Numeric address text into `out` (64 bytes); *ipv6 = 1 for IPv6 text.
// Returns 1 on success, 0 on failure.
int resolve_host_text(const char* text, char* out, int* ipv6);
// The record lives in one static area that the next lookup overwrites.
host_record* lookup_host(const char* name, int family);
int dns_query(const char* name, int type);   // 1 (A) or 28 (AAAA); 0 on success
