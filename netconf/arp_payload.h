#pragma once
// The ARP payload (after any link-layer header): built for arping's and
// zcip's probes, and read back from received frames without looking past
// the bytes that arrived.
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>

// Room for the largest payload a packet-socket address can describe
// (8-byte hardware addresses).
inline constexpr size_t arp_payload_room = 8 + 2 * (8 + 4);

inline constexpr size_t arp_payload_length(size_t hardware_length) {
    return 8 + 2 * (hardware_length + 4);
}

// Hardware type 1 (Ethernet), protocol IPv4; returns the length written.
size_t build_arp_payload(unsigned char* out, uint16_t operation, const unsigned char* sender_hardware,
                         size_t hardware_length, struct in_addr sender,
                         const unsigned char* target_hardware, struct in_addr target);

struct arp_payload_view {
    uint16_t hardware_type, protocol, operation;   // host order
    uint8_t hardware_length, protocol_length;
    const unsigned char* sender_hardware;
    struct in_addr sender_address;
    const unsigned char* target_hardware;
    struct in_addr target_address;
};

// False when the bytes are too few for the header, or for the addresses
// the header announces, or when the protocol addresses are not 4 bytes.
bool read_arp_payload(const unsigned char* bytes, size_t length, arp_payload_view* out);
