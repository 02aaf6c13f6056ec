#pragma once
// Byte-order-explicit field access and the Internet checksum, shared by ping
// and traceroute.  Packets are built byte by byte in network order, so the
// big-endian target and the host put the same bytes on the wire.
#include <cstddef>
#include <cstdint>

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

// Adds the bytes as 16-bit big-endian words to a running sum; an odd last
// byte is the high byte of a word whose low byte is 0.
uint32_t checksum_add(uint32_t sum, const uint8_t* bytes, size_t length);
// Folds a running sum into 16 bits and complements it.
uint16_t checksum_finish(uint32_t sum);
// RFC 1071 over the bytes; store the result with put_be16.
uint16_t internet_checksum(const void* bytes, size_t length);

// The length of the IP header at the start of a datagram of `length` bytes,
// or 0 when the datagram cannot hold the header it announces.
unsigned ip_header_length(const uint8_t* datagram, long length);
