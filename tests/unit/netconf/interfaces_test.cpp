// The interface tables and the block display, fed through the kernel-request
// layer with interfaces and counter files this machine does not have.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/applets.h"
#include "netconf/interfaces.h"
#include "netconf/kernel.h"

namespace {

// Checks the lookup tables, formatters and parsers by direct calls, then the interface display
// against a simulated kernel. The FakeKernel fixture points kernel_request_routine at
// fake_request, which answers from fake_interfaces, and points the counter table's path at a
// temporary file. Its display() runs display_interfaces and keeps the output, errors and status
// for comparison. Interface records outlive a display call, so a test that changes counters
// already read must call forget_interfaces first.
TEST(InterfaceTables, LookupsByNameAndNumber) {
    EXPECT_STREQ(family_by_number(AF_INET)->name, "inet");
    EXPECT_STREQ(family_by_name("unspec")->title, "UNSPEC");
    EXPECT_EQ(family_by_number(AF_INET6), nullptr);
    EXPECT_EQ(family_by_name("inet6"), nullptr);
    EXPECT_STREQ(hardware_by_type(ARPHRD_ETHER)->name, "ether");
    EXPECT_STREQ(hardware_by_type(ARPHRD_LOOPBACK)->title, "Local Loopback");
    EXPECT_STREQ(hardware_by_type(ARPHRD_PPP)->title, "Point-to-Point Protocol");
    EXPECT_EQ(hardware_by_type(ARPHRD_TUNNEL), nullptr);
    EXPECT_EQ(hardware_by_name("loop")->address_length, 0);
    EXPECT_EQ(hardware_by_name("ether")->address_length, 6);
    EXPECT_EQ(hardware_by_name("token"), nullptr);
}

TEST(InterfaceTables, Formatters) {
    const unsigned char bytes[16] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef, 1, 2,
                                     3,    4,    5,    6,    7,    8,    9, 0xff};
    // The Ethernet form takes the first six bytes of the buffer, while the unspec form below
    // prints all sixteen.
    EXPECT_STREQ(format_ether_address(bytes), "00:1A:2B:C3:D4:EF");
    EXPECT_STREQ(format_unspec_bytes(bytes),
                 "00-1A-2B-C3-D4-EF-01-02-03-04-05-06-07-08-09-FF");
    struct sockaddr none = {};
    EXPECT_STREQ(format_inet_address(&none, true), "[NONE SET]");
    EXPECT_STREQ(format_unspec_address(&none, true), "[NONE SET]");
    // An out-of-range family is treated like the zero one above: nothing set, whatever the address
    // bytes hold.
    none.sa_family = 0xFFFF;
    EXPECT_STREQ(format_inet_address(&none, true), "[NONE SET]");
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_aton("192.168.7.9", &in.sin_addr);
    EXPECT_STREQ(format_inet_address((struct sockaddr*)&in, true), "192.168.7.9");
    // The family decides, not the address: with AF_INET set, an all-zero address is a real value
    // and prints as 0.0.0.0.
    in.sin_addr.s_addr = 0;
    EXPECT_STREQ(format_inet_address((struct sockaddr*)&in, true), "0.0.0.0");
}

TEST(InterfaceTables, EtherParser) {
    struct {
        const char* text;
        int result;
        unsigned char bytes[6];
    } cases[] = {
        {"00:11:22:aa:BB:cc", 0, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
        {"001122aabbcc", 0, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}},
        {"0:1:2:a:b:c", 0, {0, 1, 2, 0xa, 0xb, 0xc}},
        {"01:02", 0, {1, 2, 0, 0, 0, 0}},                      // stops at the end
        {"01:02:03:04:05:06:07", 0, {1, 2, 3, 4, 5, 6}},       // and after six
        {"01:g2:03:04:05:06", -1, {}},
        {":01:02:03:04:05", -1, {}},
    };
    for (const auto& c : cases) {
        struct sockaddr out = {};
        // Cleared for each case, so that the EINVAL of one refused text cannot pass for the next
        // one's.
        errno = 0;
        EXPECT_EQ(parse_ether_address(c.text, &out), c.result) << c.text;
        // The family is expected even after a refusal, so a caller has to go by the result and not
        // by the family.
        EXPECT_EQ(out.sa_family, ARPHRD_ETHER) << c.text;
        if (c.result == 0)
            EXPECT_EQ(memcmp(out.sa_data, c.bytes, 6), 0) << c.text;
        else
            EXPECT_EQ(errno, EINVAL) << c.text;
    }
}

TEST(InterfaceTables, InetParser) {
    struct sockaddr out;
    // Filled with a pattern so that the zero port below proves the parser wrote that field itself.
    memset(&out, 0x55, sizeof out);
    // "default" succeeds with 1 and a dotted address with 0, so a caller can tell the two apart
    // although both fill in the address.
    EXPECT_EQ(parse_inet_address("default", &out), 1);
    auto* in = (struct sockaddr_in*)&out;
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_addr.s_addr, 0u);
    EXPECT_EQ(in->sin_port, 0);
    EXPECT_EQ(parse_inet_address("10.1.2.3", &out), 0);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0A010203u);
}

std::string byte_count(unsigned long long value) {
    testing::internal::CaptureStdout();
    print_byte_count(value, "|");
    // The capture works on the file descriptor, so text still in the stdio buffer has to be pushed
    // out before it is collected.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(InterfaceDisplay, ByteCounts) {
    const unsigned long long ti = 1ull << 40;
    // The single decimal is cut, not rounded: 1048575 / 1024 is 1023.999 and prints as 1023.9. TiB
    // is the last unit, so 1024 TiB stays 1024.0 TiB and the largest 64-bit value gives
    // 16777215.9.
    struct {
        unsigned long long value;
        const char* text;
    } cases[] = {
        {0, "X bytes:0 (0.0 B)|"},
        {1023, "X bytes:1023 (1023.0 B)|"},
        {1024, "X bytes:1024 (1.0 KiB)|"},
        {1536, "X bytes:1536 (1.5 KiB)|"},
        {1048575, "X bytes:1048575 (1023.9 KiB)|"},
        {1048576, "X bytes:1048576 (1.0 MiB)|"},
        {5 * ti / 2, "X bytes:2748779069440 (2.5 TiB)|"},
        {1024 * ti, "X bytes:1125899906842624 (1024.0 TiB)|"},
        {~0ull, "X bytes:18446744073709551615 (16777215.9 TiB)|"},
    };
    for (const auto& c : cases) EXPECT_EQ(byte_count(c.value), c.text);
}

// ---- a kernel of our own --------------------------------------------------------

struct fake_interface {
    // The text pointers here are borrowed: the strings must stay in place for as long as the entry
    // is in fake_interfaces.
    const char* name;
    uint16_t flags;
    int hardware_type;
    // Two bytes more than an Ethernet address, so that the tests can tell a six-byte display from
    // a longer one.
    unsigned char hardware[8];
    int metric, mtu, queue_length;   // queue length -1: the query fails
    struct ifmap map;
    const char *address, *destination, *broadcast, *netmask;   // null: none
};

std::vector<fake_interface> fake_interfaces;
// Lets a test see that the configuration query was repeated.
int configuration_queries;

void put_ipv4(struct sockaddr* field, const char* text) {
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_aton(text, &in.sin_addr);
    // On Linux sockaddr_in and sockaddr have the same size, so this fills the field exactly and
    // leaves no old bytes behind.
    memcpy(field, &in, sizeof in);
}

int fake_request(int, unsigned long request, void* arg) {
    // Handled before the rest because here arg points to an ifconf, and reading it as an ifreq
    // would take its bytes for a name.
    if (request == SIOCGIFCONF) {
        ++configuration_queries;
        auto* config = (struct ifconf*)arg;
        // ifc_len comes in as the size of the caller's buffer in bytes and goes out as the bytes
        // used.
        int room = config->ifc_len / (int)sizeof(struct ifreq), n = 0;
        for (const fake_interface& f : fake_interfaces) {
            if (!f.address) continue;
            // A full buffer cuts the list without an error. The caller can only notice that the
            // returned length leaves no room for another entry, and ask again with a larger
            // buffer.
            if (n == room) break;
            struct ifreq* entry = &config->ifc_req[n++];
            memset(entry, 0, sizeof *entry);
            strncpy(entry->ifr_name, f.name, IFNAMSIZ - 1);
            put_ipv4(&entry->ifr_addr, f.address);
        }
        config->ifc_len = n * (int)sizeof(struct ifreq);
        return 0;
    }
    auto* r = (struct ifreq*)arg;
    const fake_interface* f = nullptr;
    // strncmp stops at the terminator or after IFNAMSIZ bytes, so a name matches as a whole and
    // "eth0" does not find "eth0.1". With duplicate names the last entry would win.
    for (const fake_interface& candidate : fake_interfaces)
        if (strncmp(candidate.name, r->ifr_name, IFNAMSIZ) == 0) f = &candidate;
    if (!f) {
        errno = ENODEV;
        return -1;
    }
    // Set ahead of the switch so that each plain return -1 inside it reports a missing address; an
    // unknown request replaces it with EINVAL at the end.
    errno = EADDRNOTAVAIL;
    switch (request) {
    case SIOCGIFFLAGS: r->ifr_flags = (short)f->flags; return 0;
    case SIOCGIFHWADDR:
        r->ifr_hwaddr.sa_family = (sa_family_t)f->hardware_type;
        memcpy(r->ifr_hwaddr.sa_data, f->hardware, 8);
        return 0;
    case SIOCGIFMETRIC: r->ifr_metric = f->metric; return 0;
    case SIOCGIFMTU: r->ifr_mtu = f->mtu; return 0;
    case SIOCGIFMAP: r->ifr_map = f->map; return 0;
    case SIOCGIFTXQLEN:
        if (f->queue_length < 0) return -1;
        r->ifr_qlen = f->queue_length;
        return 0;
    case SIOCGIFADDR:
        // The caller has to put AF_INET into the request before asking; with another family the
        // interface looks as if it had no address.
        if (!f->address || r->ifr_addr.sa_family != AF_INET) return -1;
        put_ipv4(&r->ifr_addr, f->address);
        return 0;
    case SIOCGIFDSTADDR:
        if (!f->destination) return -1;
        put_ipv4(&r->ifr_dstaddr, f->destination);
        return 0;
    case SIOCGIFBRDADDR:
        if (!f->broadcast) return -1;
        put_ipv4(&r->ifr_broadaddr, f->broadcast);
        return 0;
    case SIOCGIFNETMASK:
        if (!f->netmask) return -1;
        put_ipv4(&r->ifr_netmask, f->netmask);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

constexpr uint16_t up_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// The column titles tell the versions apart. This one has eight receive and eight transmit
// columns, with compressed counters on both sides and multicast on the receiving one.
const char header_v2[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";
// Six receive and seven transmit columns: bytes are there, compressed and multicast are not.
const char header_v1[] =
    "Inter-|   Receive                           |  Transmit\n"
    " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n";
// Five receive and six transmit columns, without bytes, so the display has to show zero for them.
const char header_v0[] =
    "Inter-|   Receive                   |  Transmit\n"
    " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n";

// The request routine, the table path and the record list are globals shared by the whole process,
// so whatever SetUp replaces TearDown has to put back, or later tests would run against this
// fixture.
class FakeKernel : public testing::Test {
protected:
    // mkstemp writes the unique name into this array. The path table then points straight at it,
    // which holds only while the fixture exists.
    char path[64] = "/tmp/kxnetdev-XXXXXX";
    const char* saved_path;

    void SetUp() override {
        current_applet = "ifconfig";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        saved_path = kernel_table_paths[table_interface_counters];
        kernel_table_paths[table_interface_counters] = path;
        kernel_request_routine = fake_request;
        fake_interfaces.clear();
        configuration_queries = 0;
        forget_interfaces();
        // Reset here because a test turns it on and TearDown leaves it as it is.
        show_all_interfaces = false;
    }
    void TearDown() override {
        unlink(path);
        kernel_table_paths[table_interface_counters] = saved_path;
        // ioctl takes variable arguments and so has a different function type; the lambda gives it
        // the three-argument form.
        kernel_request_routine = [](int fd, unsigned long request, void* arg) {
            return ioctl(fd, request, arg);
        };
        forget_interfaces();
    }
    // Replaces the whole file but leaves the records already read alone.
    void counter_file(const std::string& text) {
        FILE* f = fopen(path, "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Runs the display; returns standard output, keeps the status and errors.
    std::string display(const char* name) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        status = display_interfaces(name);
        fflush(stdout);
        errors = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    // Neither 0 nor 1, so a status check cannot pass before display() has run.
    int status = -1;
    std::string errors;
};

fake_interface ethernet(const char* name, const char* address) {
    fake_interface f = {};
    f.name = name;
    f.flags = up_flags;
    f.hardware_type = ARPHRD_ETHER;
    // The two trailing 0x77 bytes must stay out of an Ethernet address but appear when the type is
    // unknown and the raw bytes are dumped.
    const unsigned char hw[8] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc, 0x77, 0x77};
    memcpy(f.hardware, hw, 8);
    f.mtu = 1500;
    f.queue_length = 1000;
    f.address = address;
    // An interface without an address gets no broadcast address or netmask either, so those
    // queries fail together.
    f.broadcast = address ? "10.0.0.255" : nullptr;
    f.netmask = address ? "255.255.255.0" : nullptr;
    return f;
}

TEST_F(FakeKernel, FullBlockFromVersionTwo) {
    fake_interfaces = {ethernet("eth0", "10.0.0.1")};
    counter_file(std::string(header_v2) +
                 "  eth0: 1536 10 1 2 3 4 5 6 1048575 20 7 8 9 10 11 12\n");
    // The received columns 5 and 6 and the last sent column, 12, are compressed and multicast
    // counters, which an Ethernet block leaves out. The fifo columns, 3 and 9, appear as overruns,
    // and a metric of 0 is shown as 1.
    EXPECT_EQ(display("eth0"),
              "eth0      Link encap:Ethernet  HWaddr 00:11:22:AA:BB:CC  \n"
              "          inet addr:10.0.0.1  Bcast:10.0.0.255  Mask:255.255.255.0\n"
              "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
              "          RX packets:10 errors:1 dropped:2 overruns:3 frame:4\n"
              "          TX packets:20 errors:7 dropped:8 overruns:9 carrier:11\n"
              "          collisions:10 txqueuelen:1000 \n"
              "          RX bytes:1536 (1.5 KiB)  TX bytes:1048575 (1023.9 KiB)\n"
              "\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

// Counters above 32 bits print whole, whatever the width of long.
TEST_F(FakeKernel, WideCounters) {
    fake_interfaces = {ethernet("eth0", nullptr)};
    // No blank follows the colon, so the name must be split from the first number there.
    // 4294967297 is 2^32 + 1 and would print as 1 if cut to 32 bits; 5000000000 / 2^30 is 4.65,
    // shown as 4.6.
    counter_file(std::string(header_v2) +
                 "eth0:5000000000 4294967297 4294967298 0 0 0 0 0 "
                 "6000000000 8589934592 0 0 0 4294967296 0 0\n");
    std::string out = display("eth0");
    EXPECT_NE(out.find("RX packets:4294967297 errors:4294967298 "), std::string::npos) << out;
    EXPECT_NE(out.find("TX packets:8589934592 "), std::string::npos) << out;
    EXPECT_NE(out.find("collisions:4294967296 "), std::string::npos) << out;
    EXPECT_NE(out.find("RX bytes:5000000000 (4.6 GiB)  TX bytes:6000000000 (5.5 GiB)"),
              std::string::npos) << out;
}

// A compressed-counter link type shows which counters each version carries.
TEST_F(FakeKernel, CounterFileVersions) {
    fake_interface slip = ethernet("sl0", nullptr);
    slip.hardware_type = ARPHRD_CSLIP;
    // The queue length query fails, so txqueuelen is missing from the expected collisions lines.
    slip.queue_length = -1;
    fake_interfaces = {slip};
    struct {
        std::string file;
        const char* counters;
    } versions[] = {
        {std::string(header_v2) + "   sl0: 100 1 2 3 4 5 6 7 200 8 9 10 11 12 13 14\n",
         "          RX packets:1 errors:2 dropped:3 overruns:4 frame:5\n"
         "             compressed:6\n"
         "          TX packets:8 errors:9 dropped:10 overruns:11 carrier:13\n"
         "          collisions:12 compressed:14 \n"
         "          RX bytes:100 (100.0 B)  TX bytes:200 (200.0 B)\n"},
        {std::string(header_v1) + "   sl0: 100 1 2 3 4 5 200 8 9 10 11 12 13\n",
         "          RX packets:1 errors:2 dropped:3 overruns:4 frame:5\n"
         "             compressed:0\n"
         "          TX packets:8 errors:9 dropped:10 overruns:11 carrier:13\n"
         "          collisions:12 compressed:0 \n"
         "          RX bytes:100 (100.0 B)  TX bytes:200 (200.0 B)\n"},
        {std::string(header_v0) + "   sl0: 1 2 3 4 5 8 9 10 11 12 13\n",
         "          RX packets:1 errors:2 dropped:3 overruns:4 frame:5\n"
         "             compressed:0\n"
         "          TX packets:8 errors:9 dropped:10 overruns:11 carrier:13\n"
         "          collisions:12 compressed:0 \n"
         "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n"},
    };
    for (const auto& v : versions) {
        // Without this the second and third rounds could show the counters kept from the file
        // before.
        forget_interfaces();
        counter_file(v.file);
        std::string out = display("sl0");
        EXPECT_EQ(status, 0);
        // Link line, flags line, the counters, the blank line.
        EXPECT_EQ(out, std::string("sl0       Link encap:UNSPEC  HWaddr "
                                   "00-11-22-AA-BB-CC-77-77-00-00-00-00-00-00-00-00  \n"
                                   "          UP BROADCAST RUNNING MULTICAST  MTU:1500  "
                                   "Metric:1\n") +
                           v.counters + "\n")
            << v.file;
    }
}

TEST_F(FakeKernel, ListingOrderAndDownInterfaces) {
    fake_interface down = ethernet("eth0.1", nullptr);
    down.flags = IFF_BROADCAST;
    fake_interfaces = {ethernet("eth0", "10.0.0.1"), down, ethernet("br0", nullptr)};
    // The file order differs from the expected output, which is sorted by name: br0, eth0, eth0.1.
    counter_file(std::string(header_v2) + "eth0.1: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" +
                 "  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" +
                 "   br0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    std::string up_only = display(nullptr);
    EXPECT_EQ(status, 0);
    // The blank after each name keeps "eth0 " from matching inside "eth0.1".
    size_t br0 = up_only.find("br0 "), eth0 = up_only.find("eth0 ");
    ASSERT_NE(br0, std::string::npos);
    ASSERT_NE(eth0, std::string::npos);
    EXPECT_LT(br0, eth0);
    EXPECT_EQ(up_only.find("eth0.1"), std::string::npos);   // down: only with -a
    // br0 has no IPv4 address: no addr line in its block.
    EXPECT_EQ(up_only.substr(br0, eth0 - br0).find("addr:"), std::string::npos);

    show_all_interfaces = true;
    std::string all = display(nullptr);
    size_t vlan = all.find("eth0.1 ");
    ASSERT_NE(vlan, std::string::npos);
    EXPECT_LT(all.find("eth0 "), vlan);
    // The search starts at the eth0.1 block, whose flags line lacks UP because only IFF_BROADCAST
    // is set.
    EXPECT_NE(all.find("          BROADCAST  MTU:1500  Metric:1\n", vlan), std::string::npos);
}

TEST_F(FakeKernel, LongNameGivesAnEmptyRecord) {
    fake_interfaces = {ethernet("eth0", nullptr)};
    // The first name has 17 characters, more than the 15 an interface name can hold, and the
    // second line has no colon to end a name.
    counter_file(std::string(header_v2) + "averyverylongname: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n" +
                 "no-colon-here 1 2 3\n" + "  eth0: 5 6 0 0 0 0 0 0 7 8 0 0 0 0 0 0\n");
    ASSERT_EQ(read_interface_counters(nullptr), 0);
    interface_record* first = interface_list.first;
    ASSERT_NE(first, nullptr);
    // The overlong name is dropped rather than shortened, while its counters are kept; being
    // empty, it sorts before eth0.
    EXPECT_STREQ(first->name, "");
    EXPECT_TRUE(first->has_counters);
    ASSERT_NE(first->next, nullptr);
    EXPECT_STREQ(first->next->name, "eth0");
    EXPECT_EQ(first->next->counters.rx_packets, 6u);
    // Two records from three lines: the one without a colon was skipped.
    EXPECT_EQ(first->next->next, nullptr);
    // The nameless record is no device: the full listing stops there.
    std::string out = display(nullptr);
    EXPECT_EQ(status, 1);
    // The nameless record comes first and ends the listing, so even eth0, which the kernel does
    // know, is not shown.
    EXPECT_EQ(out, "");
    EXPECT_EQ(errors, "ifconfig: : error fetching interface information: Device not found\n");
}

TEST_F(FakeKernel, ShortNamesFill15Characters) {
    fake_interfaces = {ethernet("abcdefghijklmno", nullptr)};
    counter_file(std::string(header_v2) + "abcdefghijklmno: 5 6 0 0 0 0 0 0 7 8 0 0 0 0 0 0\n");
    std::string out = display("abcdefghijklmno");
    EXPECT_EQ(status, 0);
    // A short name is padded to ten columns, which 15 characters overrun, so a single blank has to
    // remain before "Link". rfind with position 0 tests for a prefix.
    EXPECT_EQ(out.rfind("abcdefghijklmno Link encap:Ethernet", 0), 0u) << out;
    EXPECT_NE(out.find("RX packets:6 "), std::string::npos);
    // One character more would be cut to the name of another interface.
    out = display("abcdefghijklmnop");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(errors,
              "ifconfig: abcdefghijklmnop: error fetching interface information: Device not found\n");
}

TEST_F(FakeKernel, MetricPointToPointMapAndMedia) {
    fake_interface f = ethernet("ppp0", "10.1.1.1");
    f.hardware_type = ARPHRD_PPP;
    // IFF_BROADCAST is absent, so the broadcast address left over from ethernet() must not appear
    // and P-t-P takes its place. IFF_PORTSEL brings the Media text, and IFF_AUTOMEDIA the "(auto)"
    // after it.
    f.flags = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_NOARP | IFF_PORTSEL | IFF_AUTOMEDIA;
    f.metric = 5;
    f.destination = "10.1.1.2";
    f.netmask = "255.255.255.255";
    f.map.irq = 11;
    f.map.base_addr = 0x300;
    f.map.mem_start = 0xd0000;
    f.map.mem_end = 0xd7fff;
    f.map.dma = 0xa;
    f.map.port = 4;
    fake_interfaces = {f};
    counter_file(header_v2);   // no line for it: no counters shown
    EXPECT_EQ(display("ppp0"),
              "ppp0      Link encap:Point-to-Point Protocol  Media:100baseT(auto)\n"
              "          inet addr:10.1.1.1  P-t-P:10.1.1.2  Mask:255.255.255.255\n"
              "          UP POINTOPOINT RUNNING NOARP  MTU:1500  Metric:5\n"
              "          Interrupt:11 Base address:0x300 Memory:d0000-d7fff DMA chan:a \n"
              "\n");
    // Changed without forget_interfaces: the next display has to ask the kernel again to show the
    // new flags and map. With IFF_PORTSEL gone, the port is not named at all.
    fake_interfaces[0].flags = 0;
    fake_interfaces[0].map = {};
    fake_interfaces[0].map.port = 9;   // beyond the media table
    fake_interfaces[0].map.base_addr = 0xff;   // too low to print, still a line
    std::string out = display("ppp0");
    EXPECT_NE(out.find("          [NO FLAGS]  MTU:1500  Metric:5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n          \n\n"), std::string::npos) << out;
    // A port the media table does not name.
    fake_interfaces[0].flags = IFF_PORTSEL;
    out = display("ppp0");
    EXPECT_EQ(out.rfind("ppp0      Link encap:Point-to-Point Protocol  Media:unknown\n", 0), 0u)
        << out;
}

TEST_F(FakeKernel, MissingCounterFileLimitsOutputToConfiguredInterfaces) {
    // More interfaces than the first configuration buffer holds.
    std::vector<std::string> names;
    // All names are stored before the first c_str() is taken, because a growing vector moves its
    // strings and would leave the borrowed pointers dangling.
    for (int i = 0; i < 35; ++i) names.push_back("veth" + std::to_string(i));
    for (const std::string& n : names) fake_interfaces.push_back(ethernet(n.c_str(), "10.0.0.1"));
    fake_interfaces.push_back(ethernet("noaddr0", nullptr));   // unknown to the query
    // With the counter file gone, the configuration query is the one source of names, and it lists
    // just interfaces that have an address.
    unlink(path);
    std::string out = display(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors.rfind("ifconfig: warning: cannot open ", 0), 0u) << errors;
    EXPECT_NE(errors.find(", limiting output: No such file or directory\n"), std::string::npos);
    // The first answer fills its buffer, so it may be incomplete and a second query with more room
    // is needed.
    EXPECT_GE(configuration_queries, 2);
    for (const std::string& n : names)
        EXPECT_NE(out.find(n + " "), std::string::npos) << n;
    EXPECT_EQ(out.find("noaddr0"), std::string::npos);
    EXPECT_EQ(out.find("RX packets"), std::string::npos);
}

// Refuses the configuration query alone and passes the rest on, so queries about a single named
// interface still work.
int refusing_configuration(int fd, unsigned long request, void* arg) {
    if (request == SIOCGIFCONF) {
        errno = EINVAL;
        return -1;
    }
    return fake_request(fd, request, arg);
}

// Neither the counter file nor the configuration query: the listing fails,
// but a named interface is still shown from its own queries.
TEST_F(FakeKernel, NoCounterFileAndNoConfigurationQuery) {
    fake_interfaces = {ethernet("eth0", "10.0.0.1")};
    unlink(path);
    kernel_request_routine = refusing_configuration;
    EXPECT_EQ(display(nullptr), "");
    EXPECT_EQ(status, 1);
    // The warning about the file comes first, then the failure of the query that was to replace
    // it.
    EXPECT_NE(errors.find(", limiting output: No such file or directory\n"
                          "ifconfig: SIOCGIFCONF: Invalid argument\n"),
              std::string::npos) << errors;
    forget_interfaces();
    std::string out = display("eth0");
    EXPECT_EQ(status, 0);
    // Compares just the start of the block, enough to show that hardware and address came from the
    // interface's own queries.
    EXPECT_EQ(out.rfind("eth0      Link encap:Ethernet  HWaddr 00:11:22:AA:BB:CC  \n"
                        "          inet addr:10.0.0.1 ", 0), 0u) << out;
    EXPECT_EQ(out.find("RX packets"), std::string::npos);
}

TEST_F(FakeKernel, CounterFileReadError) {
    fake_interfaces = {ethernet("eth0", "10.0.0.1")};
    unlink(path);
    // On Linux a directory can be opened for reading, but the read fails with EISDIR, which takes
    // the path of a read error and not that of a missing file.
    ASSERT_EQ(mkdir(path, 0700), 0);   // opens, but reading it fails
    EXPECT_EQ(display(nullptr), "");
    EXPECT_EQ(status, 1);
    // No "limiting output" warning here: a read error ends the listing instead of falling back on
    // the configuration query, which would have found eth0.
    EXPECT_EQ(errors, "ifconfig: " + std::string(path) + ": Is a directory\n");
    // A failed read does not count as the whole file: the next listing reads it.
    ASSERT_EQ(rmdir(path), 0);
    counter_file(std::string(header_v2) + "  eth0: 5 6 0 0 0 0 0 0 7 8 0 0 0 0 0 0\n");
    // Runs without forget_interfaces, so the counters can appear only if the failed attempt left
    // the file marked as unread.
    std::string out = display(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("RX packets:6 "), std::string::npos) << out;
}

TEST_F(FakeKernel, UnknownDevice) {
    // A valid header without any lines, and an empty fake_interfaces, so the name is unknown to
    // the file and to the kernel alike.
    counter_file(header_v2);
    EXPECT_EQ(display("eth9"), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "ifconfig: eth9: error fetching interface information: Device not found\n");
}

}  // namespace
