// Building traceroute probes and recognising the answers to them.
#include "netdiag/trace_probe.h"

#include <cstring>

#include "netdiag/inet.h"

namespace {

// Fills traceroute probes in the caller's buffer in three steps and recognises the ICMP messages
// that answer them. build_probe_header writes the fields that stay fixed for a run,
// set_probe_source adds the source address, and fill_probe then rewrites the per-probe fields.
// fill_probe has to come last, because its checksums cover what the other two wrote.
// classify_reply looks for the identifier and the sequence at the offsets where these steps put
// them, either in an echo reply or in the copy of the probe that an error message quotes.
int ip_header_bytes(const probe_layout& p) { return 20 + p.option_length; }
uint8_t* transport(const probe_layout& p) { return p.packet + ip_header_bytes(p); }
int transport_length(const probe_layout& p) { return p.packet_length - ip_header_bytes(p); }

// The loose source route: a no-operation byte to keep the addresses aligned,
// then type 131, length, pointer and the hops still to visit.
void put_source_route(uint8_t* options, const struct in_addr* gateways, int count,
                      struct in_addr destination) {
    // For gateways A and B and destination D the list is B, D, since A already stands in the
    // header's destination field. The length byte is 3 + 8 = 11, and with the no-operation byte
    // that makes 12, the option_length for two gateways.
    options[0] = 1;
    options[1] = 131;
    options[2] = static_cast<uint8_t>(3 + 4 * count);
    options[3] = 4;
    uint8_t* hop = options + 4;
    for (int i = 1; i < count; ++i, hop += 4) memcpy(hop, &gateways[i], 4);
    memcpy(hop, &destination, 4);
}

}  // namespace

void build_probe_header(const probe_layout& p, unsigned tos, bool dont_fragment,
                        struct in_addr destination, const struct in_addr* gateways,
                        int gateway_count, struct in_addr* first_hop) {
    uint8_t* ip = p.packet;
    // The low four bits count the header in 32-bit words: two gateways give 32 bytes, so the byte
    // is 0x48. Eight gateways give 56 bytes, or 14 words, which still fits.
    ip[0] = static_cast<uint8_t>(0x40 | ip_header_bytes(p) / 4);
    ip[1] = static_cast<uint8_t>(tos);
    put_be16(ip + 2, static_cast<uint16_t>(p.packet_length));
    put_be16(ip + 6, dont_fragment ? 0x4000 : 0);
    ip[9] = p.icmp ? IPPROTO_ICMP : IPPROTO_UDP;
    *first_hop = gateway_count > 0 ? gateways[0] : destination;
    memcpy(ip + 16, first_hop, 4);
    if (gateway_count > 0) put_source_route(ip + 20, gateways, gateway_count, destination);
    uint8_t* t = transport(p);
    if (p.icmp) {
        t[0] = 8;
        put_be16(t + 4, p.identifier);
    } else {
        put_be16(t, p.identifier);
        put_be16(t + 4, static_cast<uint16_t>(transport_length(p)));
    }
}

void set_probe_source(const probe_layout& p, struct in_addr source) {
    memcpy(p.packet + 12, &source, 4);
}

void fill_probe(const probe_layout& p, uint16_t sequence, unsigned ttl,
                struct in_addr final_destination) {
    uint8_t* ip = p.packet;
    ip[8] = static_cast<uint8_t>(ttl);
    put_be16(ip + 4, static_cast<uint16_t>(p.identifier + sequence));
    // The buffer still holds the previous probe's checksum, which would otherwise be summed into
    // the new one.
    put_be16(ip + 10, 0);
    if (p.ip_checksums) {
        uint16_t sum = internet_checksum(ip, ip_header_bytes(p));
        put_be16(ip + 10, sum ? sum : 0xFFFF);
    }
    uint8_t* t = transport(p);
    int length = transport_length(p);
    uint8_t* data = t + 8;
    data[0] = static_cast<uint8_t>(sequence);
    data[1] = static_cast<uint8_t>(ttl);
    // For UDP these bytes are the checksum, and they stay zero, meaning "no checksum", when
    // ip_checksums is off. For ICMP they are the sequence field, written just below.
    put_be16(t + 6, 0);
    if (p.icmp) {
        put_be16(t + 6, sequence);
        put_be16(t + 2, 0);
        uint16_t sum = internet_checksum(t, length);
        put_be16(t + 2, sum ? sum : 0xFFFF);
        return;
    }
    // The destination port carries the sequence: base port 33434 and sequence 1 give 33435.
    put_be16(t + 2, static_cast<uint16_t>(p.base_port + sequence));
    if (!p.ip_checksums) return;
    // The pseudo header names the final destination, where the sum is checked.
    uint8_t pseudo[12];
    memcpy(pseudo, ip + 12, 4);
    memcpy(pseudo + 4, &final_destination, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    put_be16(pseudo + 10, static_cast<uint16_t>(length));
    uint16_t sum = checksum_finish(checksum_add(checksum_add(0, pseudo, 12), t, length));
    // A computed zero is sent as 0xFFFF, because a zero UDP field would tell the receiver that
    // there is no checksum.
    put_be16(t + 6, sum ? sum : 0xFFFF);
}

reply_verdict classify_reply(const uint8_t* datagram, int length, const probe_layout& p,
                             uint16_t sequence) {
    reply_verdict v{not_an_answer, 0, 0};
    unsigned header = ip_header_length(datagram, length);
    if (header == 0 || length < static_cast<int>(header) + 8) return v;
    const uint8_t* icmp = datagram + header;
    int icmp_length = length - static_cast<int>(header);
    unsigned type = icmp[0], code = icmp[1];
    if (code == 4) v.pmtu = get_be16(icmp + 6);
    if (!((type == 11 && code == 0) || type == 3 || type == 0)) return v;

    if (p.icmp && type == 0 && get_be16(icmp + 4) == p.identifier &&
        get_be16(icmp + 6) == sequence) {
        v.kind = destination_reached;
        return v;
    }
    // The datagram that caused the message is quoted after the ICMP header.
    const uint8_t* quoted = icmp + 8;
    int room = icmp_length - 8;
    if (room < 20) return v;
    // The length is taken from the quoted header itself, so a quote with a source route is read at
    // the right offset.
    int quoted_header = (quoted[0] & 0x0F) * 4;
    if (quoted_header < 20) return v;
    bool match;
    if (p.icmp) {
        // An echo quote must reach the sequence, 8 bytes into the quoted ICMP header; with the
        // outer ICMP header that is quoted_header + 16. UDP needs only the two ports, 4 bytes,
        // hence 12 below.
        match = icmp_length >= quoted_header + 16 && quoted[9] == IPPROTO_ICMP &&
                get_be16(quoted + quoted_header + 4) == p.identifier &&
                get_be16(quoted + quoted_header + 6) == sequence;
    } else {
        match = icmp_length >= quoted_header + 12 && quoted[9] == IPPROTO_UDP &&
                get_be16(quoted + quoted_header) == p.identifier &&
                get_be16(quoted + quoted_header + 2) == static_cast<uint16_t>(p.base_port + sequence);
    }
    if (!match) return v;
    v.kind = type == 11 ? time_exceeded : unreachable;
    v.code = code;
    return v;
}
