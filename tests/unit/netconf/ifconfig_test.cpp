// ifconfig's requests as the kernel receives them, for the keywords that no
// interface of the test machine accepts (device map, device-private values).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <cstring>
#include <vector>

#include "core/applets.h"
#include "netconf/kernel.h"

namespace {

// Runs ifconfig_main on a word list with kernel_request_routine pointed at a recorder, then checks
// which requests came, in what order and with what values. The recorder plays one device: it
// answers reads from device_map and device_flags and stores writes back there, so a later keyword
// sees what an earlier one changed. Each test clears the record, sets the device state it relies
// on, and puts the saved routine back before the recorded requests are checked.
struct seen_request {
    unsigned long request;
    struct ifreq data;
};
std::vector<seen_request> seen;
struct ifmap device_map;
short device_flags;

int recording_request(int, unsigned long request, void* arg) {
    auto* r = static_cast<struct ifreq*>(arg);
    if (request == SIOCGIFMAP) r->ifr_map = device_map;
    if (request == SIOCSIFMAP) device_map = r->ifr_map;
    if (request == SIOCGIFFLAGS) r->ifr_flags = device_flags;
    if (request == SIOCSIFFLAGS) device_flags = r->ifr_flags;
    // Copied after the answer is filled in, so a recorded read holds what was returned and a
    // recorded write holds what was sent.
    seen.push_back({request, *r});
    return 0;
}

TEST(IfconfigRequests, MapAndPrivateKeywords) {
    current_applet = "ifconfig";
    seen.clear();
    device_map = {};
    device_map.mem_start = 0x1000;
    device_map.mem_end = 0x1fff;
    device_map.base_addr = 0x200;
    device_map.irq = 5;
    device_map.dma = 3;
    device_map.port = 2;
    device_flags = IFF_BROADCAST;
    const char* words[] = {"ifconfig", "eth0", "io_addr", "0x300", "irq", "9", "mem_start",
                           "0xd0000", "keepalive", "7", "outfill", "010", "mtu", "0x5dc",
                           "metric", "abc", "up", nullptr};
    auto saved = kernel_request_routine;
    kernel_request_routine = recording_request;
    int status = ifconfig_main(17, const_cast<char**>(words));
    kernel_request_routine = saved;
    EXPECT_EQ(status, 0);

    // The three map keywords each read the whole map and write it back, entries 0 to 5. The
    // private values, mtu and metric are one write each, and up reads the flags before it writes
    // them.
    const unsigned long expected[] = {SIOCGIFMAP,  SIOCSIFMAP,         SIOCGIFMAP,
                                      SIOCSIFMAP,  SIOCGIFMAP,         SIOCSIFMAP,
                                      SIOCDEVPRIVATE, SIOCDEVPRIVATE + 2, SIOCSIFMTU,
                                      SIOCSIFMETRIC, SIOCGIFFLAGS,     SIOCSIFFLAGS};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].request, expected[i]) << i;
        EXPECT_STREQ(seen[i].data.ifr_name, "eth0") << i;
    }
    // io_addr changed the base address only.
    const struct ifmap& first = seen[1].data.ifr_map;
    EXPECT_EQ(first.base_addr, 0x300);
    EXPECT_EQ(first.irq, 5);
    EXPECT_EQ(first.dma, 3);
    EXPECT_EQ(first.port, 2);
    EXPECT_EQ(first.mem_start, 0x1000ul);
    EXPECT_EQ(first.mem_end, 0x1ffful);
    EXPECT_EQ(seen[3].data.ifr_map.irq, 9);
    // The second map write still carries 0x300 because the recorder stored the first one and
    // handed it out again at entry 2.
    EXPECT_EQ(seen[3].data.ifr_map.base_addr, 0x300);
    EXPECT_EQ(device_map.mem_start, 0xd0000ul);
    EXPECT_EQ(device_map.dma, 3);
    EXPECT_EQ(seen[6].data.ifr_ifru.ifru_ivalue, 7);
    EXPECT_EQ(seen[7].data.ifr_ifru.ifru_ivalue, 8);   // octal 010
    // 0x5dc is 5*256 + 13*16 + 12 = 1500, so the hexadecimal prefix is honoured here too.
    EXPECT_EQ(seen[8].data.ifr_mtu, 1500);
    EXPECT_EQ(seen[9].data.ifr_metric, 0);              // no number: 0
    // up adds its two flags to those read from the device, so IFF_BROADCAST must survive.
    EXPECT_EQ(device_flags, IFF_BROADCAST | IFF_UP | IFF_RUNNING);
}

// The minus forms only clear their flag: the next word is a keyword again.
TEST(IfconfigRequests, MinusBroadcastAndPointopointTakeNoAddress) {
    current_applet = "ifconfig";
    seen.clear();
    device_flags = IFF_UP | IFF_BROADCAST | IFF_POINTOPOINT;
    const char* words[] = {"ifconfig", "eth0", "-broadcast", "-pointopoint", "broadcast",
                           "10.0.0.255", nullptr};
    auto saved = kernel_request_routine;
    kernel_request_routine = recording_request;
    EXPECT_EQ(ifconfig_main(5, const_cast<char**>(words)), 0);
    kernel_request_routine = saved;
    // One read and write pair for each minus word, then the broadcast address, and after it the
    // pair that raises the flag again.
    const unsigned long expected[] = {SIOCGIFFLAGS, SIOCSIFFLAGS,   SIOCGIFFLAGS, SIOCSIFFLAGS,
                                      SIOCSIFBRDADDR, SIOCGIFFLAGS, SIOCSIFFLAGS};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].request, expected[i]) << i;
    EXPECT_EQ(seen[1].data.ifr_flags, IFF_UP | IFF_POINTOPOINT);
    EXPECT_EQ(seen[3].data.ifr_flags, IFF_UP);
    const auto* broadcast =
        reinterpret_cast<const struct sockaddr_in*>(&seen[4].data.ifr_broadaddr);
    EXPECT_EQ(broadcast->sin_family, AF_INET);
    EXPECT_EQ(ntohl(broadcast->sin_addr.s_addr), 0x0A0000FFu);
    // Unlike up, the broadcast keyword does not bring in IFF_RUNNING.
    EXPECT_EQ(device_flags, IFF_UP | IFF_BROADCAST);
}

TEST(IfconfigRequests, AliasRuleLeavesFlagsAlone) {
    current_applet = "ifconfig";
    seen.clear();
    device_flags = 0;
    const char* words[] = {"ifconfig", "eth0:1-", "10.0.0.9", nullptr};
    auto saved = kernel_request_routine;
    kernel_request_routine = recording_request;
    EXPECT_EQ(ifconfig_main(3, const_cast<char**>(words)), 0);
    kernel_request_routine = saved;
    // A single request means that the flags were not even read, which the unchanged device_flags
    // alone would not show.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request, (unsigned long)SIOCSIFADDR);
    EXPECT_EQ(device_flags, 0);
}

}  // namespace
