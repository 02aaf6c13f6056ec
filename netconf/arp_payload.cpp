// ARP payloads: multi-byte fields in network order, addresses back to back.
#include "netconf/arp_payload.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <cstring>

namespace {

// Converts between ARP payload bytes and values one byte at a time, so alignment and host byte
// order do not matter; builder and reader share one layout, an 8-byte header and then the hardware
// and IPv4 address of sender and target.
void put16(unsigned char* p, uint16_t value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// The caller provides arp_payload_length(hardware_length) bytes: 28 for 6-byte addresses, with the
// target's at offsets 18 and 24.
size_t build_arp_payload(unsigned char* out, uint16_t operation, const unsigned char* sender_hardware,
                         size_t hardware_length, struct in_addr sender,
                         const unsigned char* target_hardware, struct in_addr target) {
    put16(out, ARPHRD_ETHER);
    put16(out + 2, 0x0800);
    out[4] = static_cast<unsigned char>(hardware_length);
    out[5] = 4;
    put16(out + 6, operation);
    unsigned char* p = out + 8;
    memcpy(p, sender_hardware, hardware_length);
    memcpy(p + hardware_length, &sender, 4);
    memcpy(p + hardware_length + 4, target_hardware, hardware_length);
    memcpy(p + 2 * hardware_length + 4, &target, 4);
    return arp_payload_length(hardware_length);
}

bool read_arp_payload(const unsigned char* bytes, size_t length, arp_payload_view* out) {
    if (length < 8) return false;
    out->hardware_type = get16(bytes);
    out->protocol = get16(bytes + 2);
    out->hardware_length = bytes[4];
    out->protocol_length = bytes[5];
    out->operation = get16(bytes + 6);
    size_t hlen = out->hardware_length;
    // An announced hardware length of 255 needs 526 bytes, so a 60-byte frame is refused before an
    // address is read.
    if (out->protocol_length != 4 || length < arp_payload_length(hlen)) return false;
    const unsigned char* p = bytes + 8;
    // Points into the caller's bytes, so the view must not outlive them.
    out->sender_hardware = p;
    memcpy(&out->sender_address, p + hlen, 4);
    out->target_hardware = p + hlen + 4;
    memcpy(&out->target_address, p + 2 * hlen + 4, 4);
    return true;
}
