// ARP payloads: the layout of a built probe for each hardware address
// length, and frames cut short anywhere, read from buffers of exactly the
// received size (the sanitizer build catches a read past them).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <vector>

#include "netconf/arp_payload.h"

namespace {

struct in_addr ip(const char* text) {
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

TEST(ArpPayload, BuiltForEachHardwareLength) {
    const unsigned char own[8] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const unsigned char broadcast[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (size_t hlen : {6u, 8u, 0u}) {
        unsigned char out[arp_payload_room + 1];
        memset(out, 0xAA, sizeof out);
        size_t n = build_arp_payload(out, 2, own, hlen, ip("10.0.0.1"), broadcast, ip("10.0.0.2"));
        ASSERT_EQ(n, 16 + 2 * hlen);
        std::vector<unsigned char> expected = {0, 1, 8, 0, (unsigned char)hlen, 4, 0, 2};
        expected.insert(expected.end(), own, own + hlen);
        expected.insert(expected.end(), {10, 0, 0, 1});
        expected.insert(expected.end(), broadcast, broadcast + hlen);
        expected.insert(expected.end(), {10, 0, 0, 2});
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), expected) << hlen;
        EXPECT_EQ(out[n], 0xAA) << "wrote past the payload";

        arp_payload_view v;
        ASSERT_TRUE(read_arp_payload(out, n, &v));
        EXPECT_EQ((v.hardware_type << 16) | v.protocol, 0x00010800);
        EXPECT_EQ(v.operation, 2);
        EXPECT_EQ(v.hardware_length, hlen);
        EXPECT_EQ(0, memcmp(v.sender_hardware, own, hlen));
        EXPECT_EQ(v.sender_address.s_addr, ip("10.0.0.1").s_addr);
        EXPECT_EQ(0, memcmp(v.target_hardware, broadcast, hlen));
        EXPECT_EQ(v.target_address.s_addr, ip("10.0.0.2").s_addr);
    }
}

TEST(ArpPayload, ShortFramesAreRefusedWithoutReadingPastThem) {
    const unsigned char own[6] = {2, 0, 0, 0, 0, 1};
    unsigned char whole[arp_payload_room];
    size_t n = build_arp_payload(whole, 1, own, 6, ip("10.0.0.1"), own, ip("10.0.0.2"));
    for (size_t cut = 0; cut < n; ++cut) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[cut ? cut : 1]);
        memcpy(exact.get(), whole, cut);
        arp_payload_view v;
        EXPECT_FALSE(read_arp_payload(exact.get(), cut, &v)) << cut;
    }
    // A header that announces longer addresses than arrived.
    whole[4] = 200;
    arp_payload_view v;
    EXPECT_FALSE(read_arp_payload(whole, n, &v));
    whole[4] = 6;
    whole[5] = 16;   // IPv6-sized protocol addresses are not IPv4 ones
    EXPECT_FALSE(read_arp_payload(whole, n, &v));
}

}  // namespace
