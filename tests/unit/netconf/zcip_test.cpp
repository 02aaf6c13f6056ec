// zcip's candidate draw: always inside 169.254.1.0 to 169.254.254.255,
// reaching both ends, and a sequence of its own for each seed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <set>
#include <vector>

#include "netconf/zcip.h"

namespace {

std::vector<uint32_t> draws(unsigned seed, int count) {
    srand(seed);
    std::vector<uint32_t> out;
    for (int i = 0; i < count; ++i) {
        struct in_addr a;
        pick_link_local_address(&a);
        out.push_back(ntohl(a.s_addr));
    }
    return out;
}

TEST(ZcipCandidates, StayInTheLinkLocalRangeAndReachBothEnds) {
    std::set<uint32_t> third_bytes;
    for (uint32_t a : draws(0x33445566, 300000)) {
        ASSERT_GE(a, 0xA9FE0100u);   // 169.254.1.0
        ASSERT_LE(a, 0xA9FEFEFFu);   // 169.254.254.255
        third_bytes.insert((a >> 8) & 0xFF);
    }
    EXPECT_EQ(third_bytes.size(), 254u);   // 1 to 254, every one of them
}

TEST(ZcipCandidates, SequencesFollowTheSeed) {
    EXPECT_EQ(draws(0x00000001, 8), draws(0x00000001, 8));
    EXPECT_NE(draws(0x00000001, 8), draws(0x00000002, 8));
}

}  // namespace
