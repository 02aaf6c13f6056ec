#pragma once
// Traceroute probes (own IPv4 header, optional loose source route, UDP or
// ICMP echo) and the sorting of the ICMP messages they provoke.
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>

inline constexpr int trace_max_gateways = 8;

struct probe_layout {
    uint8_t* packet;          // packet_length bytes, zero-filled
    int packet_length;
    int option_length;        // bytes of IP options (0, or 4 * (gateways + 1))
    bool icmp;                // ICMP echo probes instead of UDP
    bool ip_checksums;
    uint16_t identifier;
    uint16_t base_port;
};

// The fixed parts: IP header (with the source route when `gateways` is not
// 0), the UDP source port and length or the ICMP type and identifier.  With
// gateways the header is addressed to the first one and the option lists
// the others and the destination; `first_hop` receives the address the probe
// is sent to.
void build_probe_header(const probe_layout& p, unsigned tos, bool dont_fragment,
                        struct in_addr destination, const struct in_addr* gateways,
                        int gateway_count, struct in_addr* first_hop);
void set_probe_source(const probe_layout& p, struct in_addr source);
// The per-probe fields and checksums for `sequence` sent with `ttl`.
void fill_probe(const probe_layout& p, uint16_t sequence, unsigned ttl,
                struct in_addr final_destination);

enum reply_class { not_an_answer, time_exceeded, destination_reached, unreachable };

struct reply_verdict {
    reply_class kind;
    unsigned code;    // ICMP code, for unreachable
    uint32_t pmtu;    // next-hop MTU of a code 4 message, else 0
};

// Decides whether the datagram (IP header first, `length` bytes, at least its
// header plus 8) answers the probe with `sequence`.
reply_verdict classify_reply(const uint8_t* datagram, int length, const probe_layout& p,
                             uint16_t sequence);
