#pragma once
// Echo requests and replies as ping builds and reads them, and its result
// record; split out of the applet so that they can be checked on their own.
#include <cstddef>
#include <cstdint>

// Largest data size that fits one IPv4 datagram with the echo header.
inline constexpr uint32_t ping_max_data = 65535 - 20 - 8;

// Writes the echo request (8 + data_length bytes) into `out`: type 8, code 0,
// checksum, identifier, sequence, then the send time as far as it fits and
// zero bytes.  Returns its length.
size_t build_echo_request(uint8_t* out, uint32_t data_length, uint16_t identifier,
                          uint16_t sequence, uint32_t send_time);

enum ping_reply_kind { reply_ignore, reply_other_type, reply_echo };

struct ping_reply {
    ping_reply_kind kind;
    unsigned type;          // ICMP type
    unsigned icmp_length;   // datagram length less its IP header
    uint16_t sequence;
    bool has_time;          // the message is long enough to carry the send time
    uint32_t send_time;
    unsigned ttl;
};

// Sorts one received datagram (IP header included) by the reply rules.
ping_reply examine_ping_reply(const uint8_t* datagram, long length, uint32_t data_length,
                              uint16_t identifier);

// True when `sequence` belongs to one of the `sent` requests.
inline bool sequence_was_sent(uint32_t sent, uint16_t sequence) {
    return sent > 0xFFFF || sequence < sent;
}

struct ping_totals {
    uint32_t sent, received, duplicates;
    uint32_t rtt_min, rtt_max;   // microseconds
    uint64_t rtt_sum;
};

// Loss in percent, truncated; 0 when nothing was sent.
uint32_t loss_percent(uint32_t sent, uint32_t received);

// The eight lines of "/var/pingStats" into `out`; returns their length.
int format_ping_record(char* out, size_t size, bool final, const char* host_ip,
                       const ping_totals& totals);

// Copies the first IPv4 address of interface `name` in dotted form into
// `text` (128 bytes).  `family` must be AF_INET or AF_INET6.  0 or -1.
int interface_ipv4_address(const char* name, int family, char* text);
