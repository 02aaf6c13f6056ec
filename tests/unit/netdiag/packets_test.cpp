// Packet layouts, checksums, reply sorting and the result records of ping
// and traceroute.  Expected bytes are written out in network order, so the
// same test holds on the big-endian target.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netdiag/inet.h"
#include "netdiag/ping.h"
#include "netdiag/trace_probe.h"
#include "netdiag/trace_results.h"

namespace {

// Verifying a checksum: the sum over the data including the stored checksum
// folds to 0xFFFF, so the complement is 0.
uint16_t residue(const uint8_t* p, size_t n) { return internet_checksum(p, n); }

// The result is already in network order, so it can be copied into a packet or compared with its
// bytes on either kind of machine.
in_addr ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// Wraps an ICMP message in an IPv4 header with version, length, TTL, protocol 1 and source filled
// in; the other fields, the header checksum among them, stay zero. header_words counts 32-bit
// words, so 8 gives a 32-byte header with 12 zero bytes of options.
std::vector<uint8_t> ipv4_datagram(const std::vector<uint8_t>& payload, const char* from,
                                   uint8_t ttl = 64, int header_words = 5) {
    std::vector<uint8_t> d(header_words * 4, 0);
    d[0] = static_cast<uint8_t>(0x40 | header_words);
    d[8] = ttl;
    d[9] = 1;
    in_addr a = ip(from);
    memcpy(&d[12], &a, 4);
    d.insert(d.end(), payload.begin(), payload.end());
    // The total length covers the payload, so it is stored after the payload has been added.
    put_be16(&d[2], static_cast<uint16_t>(d.size()));
    return d;
}

}  // namespace

TEST(InternetChecksum, KnownValuesAndOddLength) {
    // RFC 1071 example words 0001 f203 f4f5 f6f7: sum ddf2, checksum 220d.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The plain sum is 2ddf0; folding the carry gives ddf0 + 2 = ddf2, whose complement is 220d.
    EXPECT_EQ(internet_checksum(rfc, sizeof rfc), 0x220d);
    // An odd last byte is the high byte of a word: ab -> ab00.
    const uint8_t odd[] = {0xab};
    EXPECT_EQ(internet_checksum(odd, 1), static_cast<uint16_t>(~0xab00));
    // Over no bytes the sum is 0 and its complement ffff.
    EXPECT_EQ(internet_checksum(odd, 0), 0xffff);
    // A long run of 0xff words must fold without overflow.
    std::vector<uint8_t> big(70000, 0xff);
    // 35000 words of ffff add up to 2293725000, which fits 32 bits but needs its high half folded
    // back in. The folded sum is ffff, the complement 0.
    EXPECT_EQ(internet_checksum(big.data(), big.size()), 0x0000);
}

TEST(EchoRequest, LayoutInNetworkOrder) {
    uint8_t packet[64 + 8];
    // The fill pattern shows that the builder clears the data behind the time itself instead of
    // relying on a zeroed buffer.
    memset(packet, 0x5a, sizeof packet);
    size_t n = build_echo_request(packet, 56, 0x1234, 0xabcd, 0x01020304);
    ASSERT_EQ(n, 64u);
    const uint8_t head[] = {8, 0, 0, 0, 0x12, 0x34, 0xab, 0xcd, 1, 2, 3, 4};
    // Compares identifier, sequence and time, bytes 4 to 11. The checksum in bytes 2 and 3 is left
    // out here and verified by residue below.
    EXPECT_EQ(memcmp(packet + 4, head + 4, 8), 0);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    for (size_t i = 12; i < n; ++i) ASSERT_EQ(packet[i], 0) << i;
    EXPECT_EQ(residue(packet, n), 0);
}

TEST(EchoRequest, ShortDataCarriesPartOfTheTime) {
    // The sizes lie on both sides of the four-byte time: size 3 carries a1 b2 c3, size 5 the whole
    // time and one zero byte.
    for (uint32_t data : {0u, 1u, 3u, 4u, 5u}) {
        uint8_t packet[16];
        memset(packet, 0x77, sizeof packet);
        size_t n = build_echo_request(packet, data, 7, 9, 0xa1b2c3d4);
        ASSERT_EQ(n, 8 + data);
        const uint8_t time_bytes[] = {0xa1, 0xb2, 0xc3, 0xd4, 0};
        for (uint32_t i = 0; i < data; ++i) EXPECT_EQ(packet[8 + i], time_bytes[i]) << data;
        // The first byte after the request must still hold the fill pattern.
        EXPECT_EQ(packet[8 + data], 0x77) << "wrote past the request, size " << data;
        EXPECT_EQ(residue(packet, n), 0) << data;
    }
}

TEST(PingReply, SortingByTheRules) {
    // Builds an ICMP message with its checksum left at zero; replies made this way are still
    // accepted, so the sorting does not depend on that field. The time is stored only when the
    // data has room for its four bytes.
    auto echo = [](uint8_t type, uint16_t id, uint16_t seq, size_t data) {
        std::vector<uint8_t> m(8 + data, 0);
        m[0] = type;
        put_be16(&m[4], id);
        put_be16(&m[6], seq);
        if (data >= 4) put_be32(&m[8], 0xdeadbeef);
        return m;
    };
    ping_reply r;
    auto d = ipv4_datagram(echo(0, 42, 5, 56), "10.0.0.1", 63);
    r = examine_ping_reply(d.data(), d.size(), 56, 42);
    EXPECT_EQ(r.kind, reply_echo);
    // The length is that of the ICMP message without the IP header: 84 - 20 = 64.
    EXPECT_EQ(r.icmp_length, 64u);
    EXPECT_EQ(r.sequence, 5);
    EXPECT_TRUE(r.has_time);
    EXPECT_EQ(r.send_time, 0xdeadbeefu);
    EXPECT_EQ(r.ttl, 63u);

    // With IP options the message starts later.
    d = ipv4_datagram(echo(0, 42, 6, 56), "10.0.0.1", 64, 8);
    r = examine_ping_reply(d.data(), d.size(), 56, 42);
    EXPECT_EQ(r.kind, reply_echo);
    EXPECT_EQ(r.sequence, 6);

    d = ipv4_datagram(echo(0, 43, 5, 56), "10.0.0.1");   // foreign identifier
    EXPECT_EQ(examine_ping_reply(d.data(), d.size(), 56, 42).kind, reply_ignore);
    d = ipv4_datagram(echo(8, 42, 5, 56), "10.0.0.1");   // our own request
    EXPECT_EQ(examine_ping_reply(d.data(), d.size(), 56, 42).kind, reply_ignore);
    // A message of another type is reported with its type instead of being dropped, so the caller
    // can name it.
    d = ipv4_datagram(echo(3, 42, 5, 56), "10.0.0.1");
    r = examine_ping_reply(d.data(), d.size(), 56, 42);
    EXPECT_EQ(r.kind, reply_other_type);
    EXPECT_EQ(r.type, 3u);
    d = ipv4_datagram(echo(0, 42, 5, 20), "10.0.0.1");   // shorter than data + 8
    EXPECT_EQ(examine_ping_reply(d.data(), d.size(), 56, 42).kind, reply_ignore);

    // -s 0: a datagram of 8 bytes cannot hold a header and a message.
    uint8_t tiny[8] = {0x45, 0, 0, 8, 0, 0, 0, 0};
    // The first byte, 0x45, announces a 20-byte header, more than the 8 bytes present.
    EXPECT_EQ(examine_ping_reply(tiny, sizeof tiny, 0, 0).kind, reply_ignore);
    // A header length beyond the datagram.
    d = ipv4_datagram(echo(0, 42, 5, 56), "10.0.0.1");
    // 0x4f announces 15 words, 60 bytes, while the datagram is cut to 40.
    d[0] = 0x4f;
    d.resize(40);
    EXPECT_EQ(examine_ping_reply(d.data(), d.size(), 0, 42).kind, reply_ignore);

    // -s 3: the reply is too short to carry a time.
    d = ipv4_datagram(echo(0, 42, 1, 3), "10.0.0.1");
    r = examine_ping_reply(d.data(), d.size(), 3, 42);
    EXPECT_EQ(r.kind, reply_echo);
    // 8 + 3 = 11 bytes, one short of the 12 that a header and a time need.
    EXPECT_FALSE(r.has_time);
}

// The first argument is the count sent, the second a 16-bit sequence from a reply. Numbering
// starts at 0, so after one request only 0 is valid. From 65536 requests on, the sequence has run
// through its whole range and every value counts as sent.
TEST(PingReply, OnlySentSequencesCount) {
    EXPECT_FALSE(sequence_was_sent(0, 0));
    EXPECT_TRUE(sequence_was_sent(1, 0));
    EXPECT_FALSE(sequence_was_sent(1, 1));
    EXPECT_FALSE(sequence_was_sent(3, 500));
    EXPECT_TRUE(sequence_was_sent(70000, 500));
    EXPECT_TRUE(sequence_was_sent(65536, 65535));
}

TEST(PingRecord, Formats) {
    char out[400];
    // Times are in microseconds. The three times add up to 254000, and a third of that is
    // 84666.67, printed as 84.666: the rest is cut off, not rounded. The loss is cut in the same
    // way, one of three being 33.
    ping_totals t{3, 2, 1, 1500, 250000, 1500 + 2500 + 250000};
    format_ping_record(out, sizeof out, false, "10.0.0.1", t);
    EXPECT_STREQ(out,
                 "0\nHost = 10.0.0.1\nSent = 3\nReceive = 2\nLost = 33\n"
                 "Min = 1.500 ms\nMax = 250.000 ms\nAverage = 84.666 ms\n");
    // UINT32_MAX stands for a minimum not yet set. With nothing received, the maximum and average
    // are printed as this value too.
    ping_totals none{0, 0, 0, UINT32_MAX, 0, 0};
    format_ping_record(out, sizeof out, true, "10.0.0.9", none);
    EXPECT_STREQ(out,
                 "1\nHost = 10.0.0.9\nSent = 0\nReceive = 0\nLost = 0\n"
                 "Min = 4294967.295 ms\nMax = 4294967.295 ms\nAverage = 4294967.295 ms\n");
    ping_totals lost{3, 0, 0, UINT32_MAX, 0, 0};
    format_ping_record(out, sizeof out, true, "10.0.0.9", lost);
    EXPECT_NE(strstr(out, "Lost = 100\n"), nullptr);
    // Replies without a time (-s 3).
    ping_totals untimed{2, 2, 0, UINT32_MAX, 0, 0};
    format_ping_record(out, sizeof out, true, "10.0.0.9", untimed);
    // Replies were counted here, so only the minimum keeps its unset value; maximum and average
    // come out as 0.
    EXPECT_NE(strstr(out, "Min = 4294967.295 ms\nMax = 0.000 ms\nAverage = 0.000 ms\n"), nullptr);
}

TEST(PingRecord, LossNeverWraps) {
    EXPECT_EQ(loss_percent(0, 0), 0u);
    // Two of three lost is 66.67, cut to 66.
    EXPECT_EQ(loss_percent(3, 1), 66u);
    EXPECT_EQ(loss_percent(4000000000u, 0), 100u);         // (sent * 100) beyond 32 bits
    EXPECT_EQ(loss_percent(4000000000u, 2000000000u), 50u);
    // More replies than requests must give 0; an unsigned 2 - 3 would wrap to a huge loss.
    EXPECT_EQ(loss_percent(2, 3), 0u);
}

namespace {

// A probe ready for fill_probe: the layout, the buffer it points into, and the first hop reported
// by build_probe_header.
struct probe_fixture {
    std::vector<uint8_t> buffer;
    probe_layout p{};
    in_addr first_hop{};

    probe_fixture(bool icmp, int gateways, int length = 0) {
        // Two gateways need 12 bytes: four for a filler byte and the option's head, then two
        // addresses, the second gateway and the destination. The first gateway goes into the
        // header's destination field instead.
        p.option_length = gateways ? 4 * (gateways + 1) : 0;
        // The default 38 is 20 bytes of IP header, 8 of UDP header and 10 of data; options come on
        // top, so two gateways give 50.
        p.packet_length = length ? length : 38 + p.option_length;
        buffer.assign(p.packet_length, 0);
        // Points into the vector, so the buffer must have its final size before this and must not
        // be resized later.
        p.packet = buffer.data();
        p.icmp = icmp;
        p.ip_checksums = true;
        p.identifier = 0x8123;
        p.base_port = 33434;
        in_addr gw[2] = {ip("10.2.0.2"), ip("10.4.0.2")};
        build_probe_header(p, 0x10, true, ip("10.3.0.2"), gw, gateways, &first_hop);
        // The source is part of the sum checked by udp_residue, so it has to be in place before
        // fill_probe computes the checksums.
        set_probe_source(p, ip("10.1.0.2"));
    }
};

// Sums the pseudo header (both addresses, protocol 17 and the UDP length) and then the datagram; a
// correct checksum gives 0. The sum can be carried from one part to the next because the pseudo
// header has an even number of bytes.
uint16_t udp_residue(const uint8_t* udp, int length, const char* src, const char* dst) {
    uint8_t pseudo[12] = {};
    in_addr s = ip(src), d = ip(dst);
    memcpy(pseudo, &s, 4);
    memcpy(pseudo + 4, &d, 4);
    pseudo[9] = 17;
    put_be16(pseudo + 10, static_cast<uint16_t>(length));
    return checksum_finish(checksum_add(checksum_add(0, pseudo, 12), udp, length));
}

}  // namespace

TEST(TraceProbe, UdpProbeFields) {
    probe_fixture f(false, 0);
    fill_probe(f.p, 1, 1, ip("10.3.0.2"));
    const uint8_t* b = f.buffer.data();
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(b[1], 0x10);
    EXPECT_EQ(get_be16(b + 2), 38);
    EXPECT_EQ(get_be16(b + 4), 0x8124);     // identifier + sequence
    // The don't-fragment bit, with a fragment offset of 0.
    EXPECT_EQ(get_be16(b + 6), 0x4000);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 17);
    EXPECT_EQ(residue(b, 20), 0);
    EXPECT_EQ(memcmp(&f.first_hop, b + 16, 4), 0);
    EXPECT_EQ(get_be16(b + 20), 0x8123);    // source port
    EXPECT_EQ(get_be16(b + 22), 33435);     // base + sequence
    // 8 bytes of header and 10 of data; the data begins with the low byte of the sequence and the
    // TTL.
    EXPECT_EQ(get_be16(b + 24), 18);
    EXPECT_EQ(b[28], 1);
    EXPECT_EQ(b[29], 1);
    EXPECT_EQ(udp_residue(b + 20, 18, "10.1.0.2", "10.3.0.2"), 0);

    fill_probe(f.p, 0x1ff, 7, ip("10.3.0.2"));   // port and id wrap modulo 65536
    EXPECT_EQ(get_be16(b + 22), static_cast<uint16_t>(33434 + 0x1ff));
    // Only the low byte of 0x1ff fits here.
    EXPECT_EQ(b[28], 0xff);
    EXPECT_EQ(b[29], 7);
    EXPECT_EQ(b[8], 7);
    // The same buffer is filled again with another identifier and TTL, so the old checksum must
    // not enter the new sum.
    EXPECT_EQ(residue(b, 20), 0);
    EXPECT_EQ(udp_residue(b + 20, 18, "10.1.0.2", "10.3.0.2"), 0);

    f.p.ip_checksums = false;
    fill_probe(f.p, 3, 2, ip("10.3.0.2"));
    // Both fields held checksums from the fill before, so they have to be cleared, not just left
    // alone. In UDP over IPv4 a zero means that no checksum was computed.
    EXPECT_EQ(get_be16(b + 10), 0);
    EXPECT_EQ(get_be16(b + 26), 0);
}

TEST(TraceProbe, IcmpProbeOddLength) {
    // 41 - 20 leaves an ICMP message of 21 bytes, so its checksum has to handle an odd last byte.
    probe_fixture f(true, 0, 41);
    fill_probe(f.p, 9, 4, ip("10.3.0.2"));
    const uint8_t* b = f.buffer.data();
    EXPECT_EQ(b[9], 1);
    EXPECT_EQ(b[20], 8);
    EXPECT_EQ(get_be16(b + 24), 0x8123);
    EXPECT_EQ(get_be16(b + 26), 9);
    EXPECT_EQ(residue(b + 20, 21), 0);
}

TEST(TraceProbe, SourceRouteIsInTheHeaderAndItsChecksum) {
    probe_fixture f(false, 2);
    fill_probe(f.p, 1, 1, ip("10.3.0.2"));
    const uint8_t* b = f.buffer.data();
    ASSERT_EQ(f.p.packet_length, 50);
    EXPECT_EQ(b[0], 0x48);                     // 8 words: 20 bytes + 12 of options
    EXPECT_EQ(get_be16(b + 2), 50);
    in_addr gw1 = ip("10.2.0.2"), gw2 = ip("10.4.0.2"), dst = ip("10.3.0.2");
    EXPECT_EQ(memcmp(b + 16, &gw1, 4), 0);     // addressed to the first gateway
    EXPECT_EQ(memcmp(&f.first_hop, &gw1, 4), 0);
    // A no-operation byte, then loose source routing (131) with length 3 + 2 * 4 = 11 and the
    // pointer at 4, the first address. The filler byte puts the addresses on a four-byte boundary.
    const uint8_t opt[] = {1, 131, 11, 4};
    EXPECT_EQ(memcmp(b + 20, opt, 4), 0);
    EXPECT_EQ(memcmp(b + 24, &gw2, 4), 0);
    EXPECT_EQ(memcmp(b + 28, &dst, 4), 0);
    EXPECT_EQ(residue(b, 32), 0);              // options included
    EXPECT_EQ(get_be16(b + 32), 0x8123);
    EXPECT_EQ(get_be16(b + 36), 18);           // UDP length leaves out the options
    // The UDP checksum is taken over the final destination, although the IP header names the first
    // gateway.
    EXPECT_EQ(udp_residue(b + 32, 18, "10.1.0.2", "10.3.0.2"), 0);
}

namespace {

// An ICMP error quoting the probe in `f` (header plus 8 bytes).
std::vector<uint8_t> quoting(const probe_fixture& f, uint8_t type, uint8_t code,
                             int quoted_extra = 8) {
    // The probe is copied from the buffer as it stands, so fill_probe must run first. The header
    // length comes from the probe itself, so options are quoted as well.
    int header = (f.buffer[0] & 0x0f) * 4;
    std::vector<uint8_t> m(8, 0);
    m[0] = type;
    m[1] = code;
    // Code 4 of an unreachable message carries the next hop's MTU in bytes 6 and 7.
    if (code == 4) put_be16(&m[6], 1400);
    m.insert(m.end(), f.buffer.begin(), f.buffer.begin() + header + quoted_extra);
    return ipv4_datagram(m, "10.2.0.2", 1);
}

}  // namespace

// Of the time-exceeded messages only code 0, TTL run out in transit, answers a probe; code 1 is
// about reassembly. Each unreachable code tried counts as an answer and is passed on in the
// verdict.
TEST(TraceReply, Classification) {
    probe_fixture f(false, 0);
    fill_probe(f.p, 5, 2, ip("10.3.0.2"));
    struct {
        uint8_t type, code;
        reply_class kind;
    } cases[] = {
        {11, 0, time_exceeded}, {11, 1, not_an_answer}, {3, 3, unreachable},
        {3, 0, unreachable},    {3, 13, unreachable},   {5, 0, not_an_answer},
        {12, 0, not_an_answer},
    };
    for (auto& c : cases) {
        auto d = quoting(f, c.type, c.code);
        reply_verdict v = classify_reply(d.data(), d.size(), f.p, 5);
        EXPECT_EQ(v.kind, c.kind) << int(c.type) << "/" << int(c.code);
        if (v.kind == unreachable) {
            EXPECT_EQ(v.code, c.code);
        }
    }
    auto d = quoting(f, 3, 4);
    reply_verdict v = classify_reply(d.data(), d.size(), f.p, 5);
    EXPECT_EQ(v.kind, unreachable);
    EXPECT_EQ(v.pmtu, 1400u);
    // An answer to another probe, or to another traceroute.
    d = quoting(f, 11, 0);
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 4).kind, not_an_answer);
    // The copy's packet pointer still leads to f's buffer; only the identifier matters for this
    // check.
    probe_fixture other = f;
    other.p.identifier = 0x8999;
    EXPECT_EQ(classify_reply(d.data(), d.size(), other.p, 5).kind, not_an_answer);
    // A quote cut short before the ports, and a quote with a bad header length.
    d = quoting(f, 11, 0, 2);
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 5).kind, not_an_answer);
    d = quoting(f, 11, 0);
    // Offset 28 lies behind the outer header and the 8 ICMP bytes: the first byte of the quoted
    // header. 0x41 claims one word, 4 bytes, less than the 20 an IPv4 header needs.
    d[20 + 8] = 0x41;
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 5).kind, not_an_answer);
}

TEST(TraceReply, IcmpProbes) {
    probe_fixture f(true, 0);
    fill_probe(f.p, 7, 3, ip("10.3.0.2"));
    // Type 0 is an echo reply. It comes from the destination itself and quotes no probe, so it is
    // matched by its own identifier and sequence.
    std::vector<uint8_t> echo(18, 0);
    put_be16(&echo[4], 0x8123);
    put_be16(&echo[6], 7);
    auto d = ipv4_datagram(echo, "10.3.0.2");
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 7).kind, destination_reached);
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 8).kind, not_an_answer);
    d = quoting(f, 11, 0);
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 7).kind, time_exceeded);
    d = quoting(f, 11, 0, 4);   // identifier but no sequence quoted
    EXPECT_EQ(classify_reply(d.data(), d.size(), f.p, 7).kind, not_an_answer);
}

namespace {

// Runs compose_trace_results once and returns its text as a string. A null previous stands for a
// first run without a file; number serves both as the header's first line and as the hop's number.
std::string compose(const char* previous, int number, unsigned response, const char* host,
                    std::vector<unsigned> rtts, unsigned code = 0) {
    trace_hop_record hop{number, host, "10.2.0.2", code, {}, static_cast<int>(rtts.size())};
    // At most three times are copied, while the count in the record is the full size of rtts.
    for (size_t i = 0; i < rtts.size() && i < 3; ++i) hop.rtt_ms[i] = rtts[i];
    size_t length = 0;
    char* text = compose_trace_results(previous, previous ? strlen(previous) : 0, number,
                                       response, &hop, &length);
    // The text is taken by its reported length; the buffer belongs to the caller and is released
    // with free.
    std::string s(text, length);
    free(text);
    return s;
}

}  // namespace

TEST(TraceResults, RecordsAccumulateAcrossRuns) {
    std::string one = compose(nullptr, 1, 3, "10.2.0.2", {3, 1, 2});
    EXPECT_EQ(one,
              "1\nResponseTime: 3 ms\nRouteHopsNumber:1\nhop: 1\nHopHost: 10.2.0.2\n"
              "HopHostAddress: 10.2.0.2\nHopErrorCode: 0\nHopRTTimes: 3,1,2\n");
    std::string two = compose(one.c_str(), 2, 5, "", {5}, 3);
    // The three header lines are rewritten in each step, with the hop count going from 1 to 2, and
    // the earlier records follow unchanged.
    EXPECT_EQ(two.substr(0, two.find("hop: 1")), "2\nResponseTime: 5 ms\nRouteHopsNumber:2\n");
    EXPECT_NE(two.find("hop: 2\nHopHost: \nHopHostAddress: 10.2.0.2\nHopErrorCode: 3\n"
                       "HopRTTimes: 5\n"),
              std::string::npos);
    std::string closing = compose(two.c_str(), 0, 5, "x", {});
    // Number 0 closes a run: it adds no record and leaves the count alone, so only the first digit
    // changes.
    EXPECT_EQ(closing, "0" + two.substr(1));
    // A second run adds behind the first run's records, numbering from 1.
    std::string again = compose(closing.c_str(), 1, 4, "10.2.0.2", {4, 4, 4});
    size_t records = closing.find("hop: 1");
    // The count goes on to 3 while the hop numbers start again, so it tells how many records the
    // file holds, not how long the last route was.
    EXPECT_EQ(again, "1\nResponseTime: 4 ms\nRouteHopsNumber:3\n" + closing.substr(records) +
                         "hop: 1\nHopHost: 10.2.0.2\nHopHostAddress: 10.2.0.2\nHopErrorCode: 0\n"
                         "HopRTTimes: 4,4,4\n");
}

TEST(TraceResults, MalformedPreviousFile) {
    // No counter in the third line: only the two first header lines remain.
    EXPECT_EQ(compose("1\nResponseTime: 3 ms\ngarbage\n", 2, 7, "h", {1}),
              "2\nResponseTime: 7 ms\n");
    EXPECT_EQ(compose("1\n", 2, 7, "h", {1}), "2\nResponseTime: 7 ms\n");
    EXPECT_EQ(compose("", 0, 7, "h", {}), "0\nResponseTime: 7 ms\n");
    // A counter larger than the records present copies what there is.
    std::string s = compose("1\nResponseTime: 3 ms\nRouteHopsNumber:4\nhop: 1\n", 0, 3, "h", {});
    // The counter is carried over as it was, not corrected to the records found.
    EXPECT_EQ(s, "0\nResponseTime: 3 ms\nRouteHopsNumber:4\nhop: 1\n");
    // Counters of a damaged file: five lines per record must not overflow a
    // 32-bit long, and the count must not wrap when a record is added.
    const char* record = "hop: 1\nHopHost: h\nHopHostAddress: h\nHopErrorCode: 0\nHopRTTimes: 1\n";
    // 500000000 records of five lines would be 2500000000 lines, above the 32-bit limit of
    // 2147483647.
    s = compose((std::string("1\nResponseTime: 3 ms\nRouteHopsNumber:500000000\n") + record).c_str(),
                0, 3, "h", {});
    EXPECT_EQ(s, std::string("0\nResponseTime: 3 ms\nRouteHopsNumber:500000000\n") + record);
    // The first value is the largest 32-bit count, where adding one must not wrap; the second is
    // already beyond it. Both end as 2147483647.
    for (const char* huge : {"2147483647", "99999999999"}) {
        s = compose((std::string("1\nResponseTime: 3 ms\nRouteHopsNumber:") + huge + "\n" + record)
                        .c_str(),
                    2, 3, "10.2.0.2", {1});
        EXPECT_EQ(s.substr(0, s.find("hop: 1")),
                  "2\nResponseTime: 3 ms\nRouteHopsNumber:2147483647\n")
            << huge;
        // Even with the count at its limit, the new record is added behind the old one.
        EXPECT_NE(s.find(std::string(record) + "hop: 2\n"), std::string::npos) << huge;
    }
}
