// Socket addresses: parsing host and port texts, text conversions, sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "core/sockaddr.h"

namespace {

// Checks the conversions between texts and socket addresses, then port lookup, cached names, route
// addresses and real loopback sockets. port_of and numeric turn a socket_address back into plain
// values to compare. The addresses and texts handed out are heap memory, which the tests free.
// Malformed input to resolve_host and resolve_numeric ends the process, so those calls run as
// death tests. The name cache outlives a call, so the steps of the hosts file test depend on their
// order.
struct parsed_case {
    const char* text;
    int family;
    const char* host;
    int port;
};

// The family tells which union member holds the port; ntohs brings it to host order for comparison
// with plain numbers.
uint16_t port_of(const socket_address* a) {
    return ntohs(a->u.sa.sa_family == AF_INET6 ? a->u.sin6.sin6_port : a->u.sin.sin_port);
}

// A null result becomes a visible word, since a std::string must not be built from null; free
// accepts null.
std::string numeric(const socket_address* a) {
    char* text = address_numeric_host(a);
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

}  // namespace

TEST(SocketAddress, HostAndPortTexts) {
    const parsed_case cases[] = {
        {"10.0.0.1:8080", AF_INET, "10.0.0.1", 8080},
        {"10.0.0.1", AF_INET, "10.0.0.1", 80},
        {"127.0.0.1:0", AF_INET, "127.0.0.1", 0},
        {"::1", AF_INET6, "::1", 80},
        {"[::1]:8080", AF_INET6, "::1", 8080},
        {"[2001:db8::5]", AF_INET6, "2001:db8::5", 80},
        {"fe80::1:2", AF_INET6, "fe80::1:2", 80},   // a whole address keeps its colons
        {"[10.1.2.3]:21", AF_INET, "10.1.2.3", 21},
    };
    for (const parsed_case& c : cases) {
        socket_address* a = resolve_numeric(c.text, 80);
        ASSERT_NE(a, nullptr) << c.text;
        EXPECT_EQ(a->u.sa.sa_family, c.family) << c.text;
        EXPECT_EQ(a->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(numeric(a), c.host) << c.text;
        EXPECT_EQ(port_of(a), c.port) << c.text;
        free(a);
    }
}

TEST(SocketAddress, NumericHostPortText) {
    socket_address* a = resolve_numeric("192.0.2.7:21", 0);
    char* text = address_numeric_host_port(a);
    EXPECT_STREQ(text, "192.0.2.7:21");
    free(text);
    // Takes the port in host order, as port_of returns it.
    set_address_port(a, 4000);
    EXPECT_EQ(port_of(a), 4000);
    free(a);
    a = resolve_numeric("[2001:db8::1]:990", 0);
    text = address_numeric_host_port(a);
    // An IPv6 address gets its brackets back, without which the port would read as one more group.
    EXPECT_STREQ(text, "[2001:db8::1]:990");
    set_address_port(a, 7);
    EXPECT_EQ(port_of(a), 7);
    free(text);
    free(a);
}

TEST(SocketAddressDeathTest, FatalForms) {
    // Ports end at 65535, and a bad one is fatal even though a default of 80 is at hand.
    EXPECT_EXIT(resolve_host("10.0.0.1:99999", 80), testing::ExitedWithCode(1),
                "number 99999 is not in 0..65535 range\n");
    EXPECT_EXIT(resolve_host("10.0.0.1:8x", 80), testing::ExitedWithCode(1),
                "invalid number '8x'\n");
    // This function accepts addresses only: localhost would resolve, yet it is refused here.
    EXPECT_EXIT(resolve_numeric("localhost", 80), testing::ExitedWithCode(1),
                ": bad address 'localhost'\n");
    // The brackets are escaped because the expected text is a regular expression.
    EXPECT_EXIT(resolve_numeric("[::1", 80), testing::ExitedWithCode(1), ": bad address '\\[::1'\n");
    EXPECT_EXIT(resolve_numeric("[::1]x", 80), testing::ExitedWithCode(1),
                ": bad address '\\[::1\\]x'\n");
    // Names under .invalid are reserved and do not resolve; this variant reports that with null
    // instead of ending the process.
    EXPECT_EQ(resolve_host_or_none("no-such-host.invalid", 80), nullptr);
}

TEST(SocketAddress, NamesResolveForIPv4Only) {
    socket_address* a = resolve_host("localhost:25", 80);
    ASSERT_NE(a, nullptr);
    // Holds even on machines where localhost also has the address ::1.
    EXPECT_EQ(a->u.sa.sa_family, AF_INET);
    EXPECT_EQ(numeric(a), "127.0.0.1");
    EXPECT_EQ(port_of(a), 25);
    free(a);
}

TEST(SocketAddress, PortFromText) {
    // The port comes back in network order, hence ntohs around each call.
    EXPECT_EQ(ntohs(port_from_text(nullptr, "tcp", 80)), 80);
    EXPECT_EQ(ntohs(port_from_text("8080", "tcp", 80)), 8080);
    EXPECT_EQ(ntohs(port_from_text("65535", "tcp", 80)), 65535);
    // Not a clean number below 65536: looked up as a service name, else the default.
    EXPECT_EQ(ntohs(port_from_text("70000", "tcp", 443)), 443);
    EXPECT_EQ(ntohs(port_from_text("12ab", "tcp", 443)), 443);
    const servent* ftp = getservbyname("ftp", "tcp");
    // The system's service list may lack ftp, so this is checked only where it is known.
    if (ftp) {
        EXPECT_EQ(ntohs(port_from_text("ftp", "tcp", 1)), 21);
    }
    // Any nonzero value would do: the failed lookup must leave the caller's errno as it found it.
    errno = EPERM;
    port_from_text("no-such-service", "tcp", 1);
    EXPECT_EQ(errno, EPERM);
}

TEST(SocketAddress, Ipv4ToNameCached) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Even the fixed words come back as heap copies, so the caller can free each result alike.
    char* t = ipv4_to_name_cached(&any, 0x8000, 0);
    EXPECT_STREQ(t, "default");
    free(t);
    t = ipv4_to_name_cached(&any, 0, 0);
    EXPECT_STREQ(t, "*");
    free(t);
    t = ipv4_to_name_cached(&any, 0xFFF | 0x8000, 0);
    EXPECT_STREQ(t, "0.0.0.0");
    free(t);
    sockaddr_in net{};
    net.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.0", &net.sin_addr);
    // No bits outside the mask: a network, shown as the dotted address.
    t = ipv4_to_name_cached(&net, 0, htonl(0xFFFFFF00));
    EXPECT_STREQ(t, "192.0.2.0");
    free(t);
    sockaddr_in six{};
    six.sin_family = AF_INET6;
    // Cleared first, so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(ipv4_to_name_cached(&six, 0, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(SocketAddress, RouteAddress) {
    // Left uninitialised: the family and port checked below must have been written by the call.
    sockaddr_in out;
    // The result tells three outcomes apart: 1 for the word default, 0 for an address or host, -1
    // for a name that does not resolve.
    EXPECT_EQ(resolve_route_address("default", &out), 1);
    EXPECT_EQ(out.sin_addr.s_addr, 0u);
    EXPECT_EQ(resolve_route_address("10.1.2.3", &out), 0);
    EXPECT_EQ(out.sin_addr.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(out.sin_port, 0);
    EXPECT_EQ(resolve_route_address("no-such-host.invalid", &out), -1);
}

TEST(SocketAddress, BoundSocketsAndConnect) {
    // Port 0 lets the kernel choose a free one, so the test cannot clash with a running service;
    // getsockname then tells which it was.
    int listener = bound_tcp_socket("127.0.0.1", 0);
    ASSERT_EQ(listen(listener, 1), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    int reuse = 0;
    len = sizeof reuse;
    getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);

    socket_address* target = resolve_numeric("127.0.0.1", ntohs(bound.sin_port));
    // Succeeds without an accept, because the kernel completes the connection in the listener's
    // queue.
    int fd = connect_stream(target);
    EXPECT_GE(fd, 0);
    close(fd);
    close(listener);
    // The port is closed now: the message names the dotted address.
    EXPECT_EXIT(connect_stream(target), testing::ExitedWithCode(1),
                ": cannot connect to remote host \\(127.0.0.1\\): Connection refused\n");
    free(target);

    int udp = bound_udp_socket(nullptr, 0);
    // getsockopt has left len at the size of an int, so it must be set again before an address is
    // fetched.
    len = sizeof bound;
    getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    set_broadcast_option(udp);
    int broadcast = 0;
    len = sizeof broadcast;
    getsockopt(udp, SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
    EXPECT_EQ(broadcast, 1);
    close(udp);
}

// Needs an /etc/hosts of its own: run by tests/applets/core/test_sockaddr_names.py
// inside a sandbox that maps 192.0.2.55 to first.example.
TEST(SocketAddressNames, HostsFileAndNameCache) {
    if (!getenv("KX_HOSTS_SANDBOX")) GTEST_SKIP() << "needs the sandbox's own /etc/hosts";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("192.0.2.55");
    const uint32_t mask24 = htonl(0xFFFFFF00);
    char* t = ipv4_to_name_cached(&a, 0, mask24);   // bits outside the mask: a host
    EXPECT_STREQ(t, "first.example");
    free(t);

    // The file changes only after the first lookup. A fresh lookup would now find second.example,
    // so seeing the old name again proves the cache was used.
    FILE* hosts = fopen("/etc/hosts", "w");
    ASSERT_NE(hosts, nullptr);
    fputs("192.0.2.55 second.example\n", hosts);
    fclose(hosts);
    t = ipv4_to_name_cached(&a, 0x4000, 0xFFFFFFFF);   // a host by flag: served from the cache
    EXPECT_STREQ(t, "first.example");
    free(t);
    t = ipv4_to_name_cached(&a, 0, 0xFFFFFFFF);        // a network: the dotted address
    EXPECT_STREQ(t, "192.0.2.55");
    free(t);

    socket_address* resolved = resolve_host("second.example:8080", 80);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(numeric(resolved), "192.0.2.55");
    EXPECT_EQ(port_of(resolved), 8080);
    // Gives the new name, so this lookup does not draw on the cached one.
    t = address_host_name(resolved);
    EXPECT_STREQ(t, "second.example");
    free(t);
    free(resolved);
    sockaddr_in route;
    EXPECT_EQ(resolve_route_address("second.example", &route), 0);
    EXPECT_EQ(route.sin_addr.s_addr, inet_addr("192.0.2.55"));
}
