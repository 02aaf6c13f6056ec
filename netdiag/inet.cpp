// The Internet checksum (RFC 1071) and IP header checks.
#include "netdiag/inet.h"

uint32_t checksum_add(uint32_t sum, const uint8_t* bytes, size_t length) {
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        sum += get_be16(bytes + i);
        // Fold early so that long inputs cannot overflow the 32-bit sum.
        if (sum & 0x80000000u) sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < length) sum += static_cast<uint32_t>(bytes[i]) << 8;
    return sum;
}

uint16_t checksum_finish(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t internet_checksum(const void* bytes, size_t length) {
    return checksum_finish(checksum_add(0, static_cast<const uint8_t*>(bytes), length));
}

unsigned ip_header_length(const uint8_t* datagram, long length) {
    if (length < 20 || (datagram[0] >> 4) != 4) return 0;
    unsigned header = (datagram[0] & 0x0F) * 4u;
    if (header < 20 || header > static_cast<unsigned long>(length)) return 0;
    return header;
}
