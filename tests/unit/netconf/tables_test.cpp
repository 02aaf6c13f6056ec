// The route and ARP listings read from table files of our own, through the
// kernel-request layer: flag texts, filters, malformed and overlong lines.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/applets.h"
#include "netconf/kernel.h"

namespace {

// Runs the route and arp applets on table text made up in each test and compares exit status,
// standard output and standard error with the expected text. run_applet writes the text to a
// temporary file, forks, and in the child points the kernel layer's path for that table at the
// file before calling the applet's entry. The changed path and the applet's exit thus stay in the
// child, while the parent collects both pipes into a child_result. Route tables are assembled with
// route_line and hex_address; ARP tables are literal text.
struct child_result {
    int status;
    std::string out, err;
};

// Takes over the descriptor: it reads to end of file or error and then closes it. On a pipe, end
// of file comes only when no write end is left open.
std::string read_fd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    return text;
}

// Runs an applet entry in a child with the table at `path`, as the
// applet's own process would (its exit ends only the child).
child_result run_applet(const char* name, int (*entry)(int, char**), kernel_table table,
                        const std::string& contents, std::vector<const char*> args) {
    char path[] = "/tmp/kxtable-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
    close(fd);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Text still buffered in stdout would be copied into the child by fork, and the child's own
    // flush would then write it into the captured output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        current_applet = name;
        // Empty contents are the tests' way to ask for a table that cannot be opened.
        kernel_table_paths[table] = contents.empty() ? "/nonexistent/table" : path;
        // Builds an ordinary argv: {"-n"} becomes {"route", "-n", nullptr}, and the count passed
        // on, 2, leaves out the closing null.
        args.insert(args.begin(), name);
        args.push_back(nullptr);
        int status = entry((int)args.size() - 1, const_cast<char**>(args.data()));
        // _exit does not flush stdio, so the applet's buffered output has to go out here.
        fflush(stdout);
        _exit(status & 0xFF);
    }
    // While the parent holds these write ends, read_fd would never see end of file.
    close(out[1]);
    close(err[1]);
    child_result r;
    r.out = read_fd(out[0]);
    r.err = read_fd(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status can equal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    unlink(path);
    return r;
}

const char route_header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// Addresses as the kernel writes them: the network-order word in hexadecimal.
std::string route_line(const char* dev, const char* dst, const char* gw, const char* flags,
                       const char* mask, const char* tail = "0\t0\t0") {
    // RefCnt, Use and Metric are fixed at 2, 37 and 5. The listing prints Metric first, so the
    // expected rows read 5, 2, 37.
    return std::string(dev) + "\t" + dst + "\t" + gw + "\t" + flags + "\t2\t37\t5\t" + mask +
           "\t" + tail + "\n";
}

// The four bytes a.b.c.d as /proc/net/route prints them on this machine.
std::string hex_address(unsigned a, unsigned b, unsigned c, unsigned d) {
    unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c,
                              (unsigned char)d};
    uint32_t word;
    memcpy(&word, bytes, 4);
    char text[9];
    snprintf(text, sizeof text, "%08X", word);
    return text;
}

TEST(RouteListing, FlagsColumnsAndSkippedRoutes) {
    std::string table = route_header;
    std::string zero = hex_address(0, 0, 0, 0), gw = hex_address(10, 0, 0, 1);
    table += route_line("eth0", zero.c_str(), gw.c_str(), "0003", zero.c_str());
    table += route_line("eth0", hex_address(10, 1, 0, 0).c_str(), zero.c_str(), "0000",
                        hex_address(255, 255, 0, 0).c_str());   // not up: skipped
    // 0205 is reject, host and up. The reject mark takes the place of U, so the row shows !H.
    table += route_line("lo", hex_address(10, 2, 0, 0).c_str(), zero.c_str(), "0205",
                        hex_address(255, 255, 255, 255).c_str());
    // 003F sets six flags, which fill the six-character column and leave no space before the
    // metric: UGHRDM5. The device name is printed whole, however long.
    table += route_line("averyveryverylongdevicename", hex_address(10, 3, 0, 0).c_str(),
                        gw.c_str(), "003F", hex_address(255, 255, 255, 0).c_str(),
                        "1400\t8192\t12");
    child_result r = run_applet("route", route_main, table_routes, table, {"-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Kernel IP routing table\n"
              "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
              "0.0.0.0         10.0.0.1        0.0.0.0         UG    5      2       37 eth0\n"
              "10.2.0.0        0.0.0.0         255.255.255.255 !H    5      2       37 lo\n"
              "10.3.0.0        10.0.0.1        255.255.255.0   UGHRDM5      2       37 "
              "averyveryverylongdevicename\n");
    // -e replaces the metric and counters by the last three fields of the line, here 1400, 8192
    // and 12.
    r = run_applet("route", route_main, table_routes, table, {"-n", "-e"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Flags   MSS Window  irtt Iface\n"), std::string::npos);
    EXPECT_NE(r.out.find("UGHRDM 1400 8192      12 averyveryverylongdevicename\n"),
              std::string::npos) << r.out;
    // The unnamed forms of the address 0.
    r = run_applet("route", route_main, table_routes,
                   std::string(route_header) +
                       route_line("eth0", zero.c_str(), zero.c_str(), "0001", zero.c_str()),
                   {});
    // Without -n, a zero destination becomes default and a zero gateway an asterisk, but the mask
    // stays numeric.
    EXPECT_NE(r.out.find("\ndefault         *               0.0.0.0         U     5 "),
              std::string::npos) << r.out;
}

TEST(RouteListing, UnreadableTables) {
    child_result r = run_applet("route", route_main, table_routes, "", {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "route: can't open '/nonexistent/table': No such file or directory\n");
    // A line that is no route ends the listing with an error.
    std::string zero = hex_address(0, 0, 0, 0);
    r = run_applet("route", route_main, table_routes,
                   std::string(route_header) +
                       route_line("eth0", zero.c_str(), zero.c_str(), "0001", zero.c_str()) +
                       "eth1\tnot-a-number\n",
                   {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "route: fscanf\n");
    // The good route ahead of the bad line is still printed.
    EXPECT_NE(r.out.find(" eth0\n"), std::string::npos);
}

const char arp_header[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(ArpListing, FlagsTypesAndFilters) {
    // The flags are bits: 0x2 complete, 0x4 PERM, 0x8 PUP, 0x10 TRAIL, 0x20 netmask. So 0xc gives
    // PERM PUP without an address, and 0x36 gives address, netmask, PERM and TRAIL. With no bit
    // set the entry is incomplete.
    std::string table = std::string(arp_header) +
        "10.0.0.2         0x1         0x2         00:11:22:33:44:55     *        eth0\n"
        "10.0.0.3         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "10.0.0.4         0x1         0xc         00:00:00:00:00:00     *        eth1\n"
        "10.0.0.5         0x1         0x36        00:11:22:33:44:56     255.255.255.0 eth1\n"
        "10.0.0.6         0x304       0x2         00:00:00:00:00:00     *        lo\n"
        "10.0.0.7         0x300       0x2         00:11:22:33:44:57     *        tun0\n";
    child_result r = run_applet("arp", arp_main, table_arp_cache, table, {"-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "? (10.0.0.2) at 00:11:22:33:44:55 [ether] on eth0\n"
              "? (10.0.0.3) at <incomplete> on eth0\n"
              "? (10.0.0.4) at * PERM PUP on eth1\n"
              "? (10.0.0.5) at 00:11:22:33:44:56 [ether] netmask 255.255.255.0 PERM TRAIL on eth1\n"
              "? (10.0.0.6) at 00:00:00:00:00:00 [loop] on lo\n"
              "? (10.0.0.7) at 00:11:22:33:44:57 [ether] on tun0\n");
    r = run_applet("arp", arp_main, table_arp_cache, table, {"-n", "-i", "eth1"});
    EXPECT_EQ(r.out.find("eth0"), std::string::npos);
    EXPECT_NE(r.out.find("(10.0.0.4)"), std::string::npos);
    EXPECT_NE(r.out.find("(10.0.0.5)"), std::string::npos);
    // The one entry on lo has type 0x304, shown as loop, so the two filters together match
    // nothing. The message counts the entries read, without the header line.
    r = run_applet("arp", arp_main, table_arp_cache, table, {"-n", "-H", "ether", "-i", "lo"});
    EXPECT_EQ(r.out, "No match found in 6 entries\n");
    r = run_applet("arp", arp_main, table_arp_cache, table, {"-n", "-a", "10.0.0.3"});
    EXPECT_EQ(r.out, "? (10.0.0.3) at <incomplete> on eth0\n");
}

// Fields are read with bounds: an overlong line cannot overrun them, and
// the part that does not fit the line buffer ends the listing.
TEST(ArpListing, OverlongLine) {
    std::string table = std::string(arp_header) +
        "10.0.0.2         0x1         0x2         00:11:22:33:44:55     *        eth0\n" +
        "10.0.0.8 0x1 0x2 " + std::string(300, 'A') + " * eth0\n" +
        "10.0.0.9         0x1         0x2         00:11:22:33:44:59     *        eth0\n";
    child_result r = run_applet("arp", arp_main, table_arp_cache, table, {"-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "? (10.0.0.2) at 00:11:22:33:44:55 [ether] on eth0\n"
                     "? (10.0.0.8) at " + std::string(128 - 18, 'A') + " [ether] on -\n");
    r = run_applet("arp", arp_main, table_arp_cache, "", {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "arp: can't open '/nonexistent/table': No such file or directory\n");
}

}  // namespace
