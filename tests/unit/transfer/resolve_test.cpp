// The DNS client.  The DnsLoopback cases need a server on the loopback
// addresses and run only inside the sandboxes of
// tests/applets/transfer/test_resolve.py, which name the peer in KX_DNS_PEER.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer/resolve.h"

namespace {

// The record's own family tells inet_ntop how many bytes to read, and the buffer size covers the
// longer IPv6 form.
std::string address_text(const host_record* r, int i) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(r->family, r->addresses[i], text, sizeof text);
    return text;
}

// The address list has no stored count here; it ends at a null pointer.
int address_count(const host_record* r) {
    int n = 0;
    while (r->addresses[n]) ++n;
    return n;
}

struct text_result {
    int ok;
    std::string text;
    int ipv6;
};

// ipv6 starts at -1, so a call that leaves it unset can be told from the answers 0 and 1. The
// output buffer starts empty for the same reason.
text_result resolve(const char* name) {
    char out[64] = "";
    int ipv6 = -1;
    int ok = resolve_host_text(name, out, &ipv6);
    return {ok, out, ipv6};
}

// False when the variable is unset, which makes the loopback cases skip outside their sandboxes.
bool peer_is(const char* name) {
    const char* peer = getenv("KX_DNS_PEER");
    return peer && std::string(peer) == name;
}

// Points the IPv6 switch at a file of our own for one test.
struct switch_file {
    // Members are initialised before the constructor body runs, so this holds the old path by the
    // time the body replaces it.
    const char* saved = ipv6_switch_file;
    std::string path = "/tmp/kx-ipv6-switch-" + std::to_string(getpid());
    explicit switch_file(const char* content) {
        // Null content creates no file, so the switch then names a path that does not exist.
        if (content) {
            FILE* f = fopen(path.c_str(), "w");
            fputs(content, f);
            fclose(f);
        }
        // The global points into this object's string, so it is valid just as long as the object
        // lives; the destructor puts the old pointer back.
        ipv6_switch_file = path.c_str();
    }
    ~switch_file() {
        unlink(path.c_str());
        ipv6_switch_file = saved;
    }
};

}  // namespace

TEST(DnsClient, NumericTextIsUsedUnchanged) {
    text_result r = resolve("2001:db8::7");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, "2001:db8::7");
    EXPECT_EQ(r.ipv6, 1);
    r = resolve("192.0.2.9");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, "192.0.2.9");
    EXPECT_EQ(r.ipv6, 0);
    // A null name is answered with 0 before the output pointers are used, as both are null too.
    EXPECT_EQ(resolve_host_text(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(resolve("").ok, 0);

    // Any form the dotted-address parser takes is numeric for IPv4.
    host_record* h = lookup_host("10.1", AF_INET);
    ASSERT_NE(h, nullptr);
    // The last part of a short dotted address fills the remaining bytes, so "10.1" means 10.0.0.1.
    // The record's name nevertheless keeps the text as it was given.
    EXPECT_STREQ(h->name, "10.1");
    EXPECT_EQ(h->length, 4);
    EXPECT_EQ(address_text(h, 0), "10.0.0.1");
    EXPECT_EQ(address_count(h), 1);
    // A family other than IPv4 or IPv6 gives null.
    EXPECT_EQ(lookup_host("x", AF_UNIX), nullptr);
}

TEST(DnsClient, Ipv6SwitchFile) {
    {
        // Each block ends the life of its switch_file, which restores the setting before the next
        // block starts.
        switch_file on("1\n");
        EXPECT_NE(lookup_host("::1", AF_INET6), nullptr);
    }
    {
        switch_file off("0\n");
        // The switch also blocks numeric IPv6 text, which needs no server, and leaves IPv4 lookups
        // alone.
        EXPECT_EQ(lookup_host("::1", AF_INET6), nullptr);
        EXPECT_NE(lookup_host("127.0.0.1", AF_INET), nullptr);
    }
    {
        switch_file missing(nullptr);   // missing means on
        host_record* h = lookup_host("2001:db8::1", AF_INET6);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->family, AF_INET6);
        EXPECT_EQ(address_text(h, 0), "2001:db8::1");
    }
}

TEST(DnsLoopback, Dnsmasq) {
    if (!peer_is("dnsmasq")) GTEST_SKIP() << "needs the dnsmasq sandbox";
    text_result r = resolve("dual.test");
    EXPECT_EQ(r.ok, 1);
    // With both kinds of address on offer, the text lookup prefers IPv6. The call below gets the
    // IPv4 address by naming the family.
    EXPECT_EQ(r.text, "2001:db8::10");
    EXPECT_EQ(r.ipv6, 1);
    host_record* h = lookup_host("dual.test", AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "dual.test");
    EXPECT_EQ(address_text(h, 0), "192.0.2.10");
    r = resolve("v4only.test");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, "192.0.2.11");
    EXPECT_EQ(r.ipv6, 0);
    EXPECT_EQ(resolve("unknown.test").ok, 0);
}

TEST(DnsLoopback, DnsmasqWithIpv6Off) {
    if (!peer_is("dnsmasq-v6-off")) GTEST_SKIP() << "needs the dnsmasq sandbox with IPv6 off";
    text_result r = resolve("dual.test");
    EXPECT_EQ(r.ok, 1);
    // The same name as in the Dnsmasq case now yields its IPv4 address, since the IPv6 lookup
    // finds nothing while the switch is off.
    EXPECT_EQ(r.text, "192.0.2.10");
    EXPECT_EQ(r.ipv6, 0);
    EXPECT_EQ(lookup_host("dual.test", AF_INET6), nullptr);
}

TEST(DnsLoopback, ScriptedReplies) {
    if (!peer_is("stub")) GTEST_SKIP() << "needs the scripted server sandbox";
    struct reply_case {
        const char* name;
        int family;
        int count;                // 0: not found
        const char* first;
        const char* official;
    };
    // The count rows mark the capacity: 22 IPv4 or 10 IPv6 addresses are returned, while one more
    // makes the lookup fail instead of giving a shortened list. After an alias the record is named
    // by the owner of the address, "real.test", and not by the name asked for.
    const reply_case cases[] = {
        {"a22.test", AF_INET, 22, "10.0.0.1", "a22.test"},
        {"a23.test", AF_INET, 0, nullptr, nullptr},          // more than the area holds
        {"aaaa10.test", AF_INET6, 10, "2001:db8::1", "aaaa10.test"},
        {"aaaa11.test", AF_INET6, 0, nullptr, nullptr},
        {"cname.test", AF_INET, 2, "10.0.0.9", "real.test"},  // owner of the first A answer
        {"mixedcase.test", AF_INET, 1, "10.0.0.8", "MIXEDCASE.TEST"},  // question in other case
        {"wrongid.test", AF_INET, 0, nullptr, nullptr},
        {"notresp.test", AF_INET, 0, nullptr, nullptr},
        {"nxdomain.test", AF_INET, 0, nullptr, nullptr},
        {"short.test", AF_INET, 0, nullptr, nullptr},
        {"otherq.test", AF_INET, 0, nullptr, nullptr},        // not the question we asked
        {"loop.test", AF_INET, 0, nullptr, nullptr},
        {"loop2.test", AF_INET, 0, nullptr, nullptr},
        {"trunc.test", AF_INET, 0, nullptr, nullptr},
        {"reserved.test", AF_INET, 0, nullptr, nullptr},
        {"mixed.test", AF_INET, 0, nullptr, nullptr},         // data lengths differ
        {"wide.test", AF_INET, 0, nullptr, nullptr},          // 16-byte A answer
        {"bad..label.test", AF_INET, 0, nullptr, nullptr},
        {".leading.label.test", AF_INET, 0, nullptr, nullptr},
    };
    for (const reply_case& c : cases) {
        host_record* h = lookup_host(c.name, c.family);
        if (c.count == 0) {
            EXPECT_EQ(h, nullptr) << c.name;
            // There is no record to look into, so the remaining checks would dereference null.
            continue;
        }
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(h->family, c.family) << c.name;
        EXPECT_EQ(address_count(h), c.count) << c.name;
        EXPECT_EQ(address_text(h, 0), c.first) << c.name;
        EXPECT_STREQ(h->name, c.official) << c.name;
    }
    // A DNS label holds at most 63 bytes, so this one cannot be encoded.
    std::string long_label = std::string(64, 'x') + ".test";
    EXPECT_EQ(lookup_host(long_label.c_str(), AF_INET), nullptr);
    std::string too_long;
    // Each label of 60 is allowed by itself, but nine of them with their dots make 549 characters,
    // beyond the 255 bytes DNS allows for a name.
    for (int i = 0; i < 9; ++i) too_long += std::string(60, 'y') + ".";
    EXPECT_EQ(dns_query(too_long.c_str(), 1), -1);
    EXPECT_EQ(lookup_host(too_long.c_str(), AF_INET), nullptr);
    // A final dot names the root and is accepted.
    host_record* h = lookup_host("a22.test.", AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(address_count(h), 22);
    // With no AAAA answer the IPv4 lookup follows.
    text_result r = resolve("v4only.test");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, "10.0.0.4");
    EXPECT_EQ(r.ipv6, 0);
}

namespace {
// Does nothing, but must be a real handler: the default action of SIGALRM would end the process,
// and an ignored signal would not interrupt the wait.
void ignore_tick(int) {}
}  // namespace

// The transfer clients run a once-a-second alarm while they resolve: the
// interrupted waits must still add up to the attempt's two seconds.
TEST(DnsLoopback, SilentServerUnderAlarms) {
    if (!peer_is("silent")) GTEST_SKIP() << "needs the silent server sandbox";
    struct sigaction tick = {};
    tick.sa_handler = ignore_tick;   // no SA_RESTART: poll sees EINTR
    struct sigaction saved;
    sigaction(SIGALRM, &tick, &saved);
    // Interval and first delay are both 300 ms, so a two-second wait is interrupted about six
    // times.
    itimerval every_300ms = {{0, 300000}, {0, 300000}};
    setitimer(ITIMER_REAL, &every_300ms, nullptr);
    timespec start, end;
    // The monotonic clock is not moved by changes to the system time, which would distort the
    // measured span.
    clock_gettime(CLOCK_MONOTONIC, &start);
    host_record* found = lookup_host("nobody.test", AF_INET);
    clock_gettime(CLOCK_MONOTONIC, &end);
    itimerval off = {};
    // The timer stops before the old handler returns; a late alarm could otherwise meet the
    // default action and end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(found, nullptr);
    // An attempt abandoned at its first interruption would bring the total to about 1.2 seconds,
    // and a wait that began anew after each alarm would overrun the upper bound. The lower bound
    // sits a little under the nominal 8 seconds to allow for rounding.
    double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    // Four attempts of two seconds each.
    EXPECT_GE(seconds, 7.5);
    EXPECT_LT(seconds, 12.0);
}
