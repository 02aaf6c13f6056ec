// traceroute: the routers on the path to one IPv4 host, found with probes of
// rising time-to-live; optionally keeps a pid file and a result file.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/clock.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/text.h"
#include "netdiag/inet.h"
#include "netdiag/trace_probe.h"
#include "netdiag/trace_results.h"
#include "netdiag/varfiles.h"
#include "transfer/resolve.h"

namespace {

// Traces the route to a host by sending probes with rising time-to-live and printing who answers
// each. traceroute_main reads the options into the shared state ts, opens the raw sockets, gives
// up its extra rights, builds the probe and picks a source address; run_hops then drives the
// trace. For each probe run_probe sends, waits and classifies, leaving the hop's name, error code
// and times in ts, from where write_trace_results merges them into the result file. The source
// must be set before the first probe is filled, since the checksums cover it.
const char pid_path[] = "/var/TRPid";
const char stats_path[] = "/var/TRStats";
const char stats_temporary[] = "/var/TRStatsTmp";
const char route_table[] = "/proc/net/route";

// A colon marks a letter that takes an argument. traceroute_main passes its argument pointers in
// the order of those letters: t, i, m, p, q, s, w, z, f, g.
constexpr char traceroute_option_string[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:";
constexpr auto opt_F = option_bit(traceroute_option_string, 'F');
constexpr auto opt_I = option_bit(traceroute_option_string, 'I');
constexpr auto opt_l = option_bit(traceroute_option_string, 'l');
constexpr auto opt_n = option_bit(traceroute_option_string, 'n');
constexpr auto opt_r = option_bit(traceroute_option_string, 'r');
constexpr auto opt_v = option_bit(traceroute_option_string, 'v');
constexpr auto opt_x = option_bit(traceroute_option_string, 'x');
constexpr auto opt_t = option_bit(traceroute_option_string, 't');
constexpr auto opt_m = option_bit(traceroute_option_string, 'm');
constexpr auto opt_p = option_bit(traceroute_option_string, 'p');
constexpr auto opt_q = option_bit(traceroute_option_string, 'q');
constexpr auto opt_s = option_bit(traceroute_option_string, 's');
constexpr auto opt_w = option_bit(traceroute_option_string, 'w');
constexpr auto opt_z = option_bit(traceroute_option_string, 'z');
constexpr auto opt_f = option_bit(traceroute_option_string, 'f');
constexpr auto opt_D = option_bit(traceroute_option_string, 'D');

// Name and addresses are heap memory owned by whoever called resolve_trace_host. There is at least
// one address, so addresses[0] can be used without a test.
struct trace_host {
    char* name;
    int count;
    struct in_addr* addresses;
};

// The extra byte keeps a name that fills all IFNAMSIZ bytes terminated.
struct up_interface {
    char name[IFNAMSIZ + 1];
    struct in_addr address;
};

// Everything one run shares. traceroute_main resets it as a whole, while reset_hop clears just the
// hop_ fields before each hop.
struct trace_state {
    uint32_t mask;
    probe_layout probe;
    int receive_socket, send_socket;
    int min_packet, max_packet;
    const char* host_text;
    // Null without -s, and the heading then leaves out its "from" part.
    const char* source_name;   // as the -s lookup gave it
    int wait_ms;
    unsigned pause_ms;
    unsigned first_ttl, max_ttl, tos;
    int probes;
    // Packets are handed to first_hop, which is the first gateway if there is one; destination is
    // the host at the end of the route.
    struct in_addr destination, first_hop, source;
    struct in_addr gateways[trace_max_gateways];
    int gateway_count;
    bool write_results;
    bool wait_failed;          // the trace ended early: no wait could be made
    // A longer datagram is cut to this size; the headers and the quoted start of the probe are
    // what is read from it.
    uint8_t reply[512];
    char hop_host[64];
    char hop_address[32];
    unsigned hop_error_code;
    unsigned hop_rtt_ms[3];
    int hop_rtt_count;
    // Not cleared between hops, so the closing version of the result file carries the time of the
    // last answered probe.
    unsigned response_time_ms;
};

trace_state ts;

[[noreturn]] void announce_and_fail(const char* line, bool with_errno, const char* fmt, ...)
    KX_PRINTF(3, 4);

// Many failures are shown on standard output first, then as the common
// fatal message.
void announce_and_fail(const char* line, bool with_errno, const char* fmt, ...) {
    // Saved first, because the output calls below may change errno.
    int error = errno;
    fputs(line, stdout);
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    emit_message(fmt, ap, with_errno && error ? strerror(error) : nullptr);
    va_end(ap);
    fail_exit();
}

trace_host resolve_trace_host(const char* text) {
    trace_host h{};
    struct in_addr numeric;
    if (inet_aton(text, &numeric) && numeric.s_addr != INADDR_NONE) {
        h.name = checked_strdup(text);
        h.count = 1;
        h.addresses = static_cast<in_addr*>(checked_alloc(sizeof numeric));
        h.addresses[0] = numeric;
        return h;
    }
    // Cleared so that the failure message below appends an error text just when the lookup itself
    // set errno.
    errno = 0;
    host_record* found = lookup_host(text, AF_INET);
    // Anything but a non-empty list of 4-byte addresses counts as a bad host, which lets the copy
    // below take 4 bytes from each entry.
    if (!found || found->family != AF_INET || found->length != 4 || !found->addresses ||
        !found->addresses[0]) {
        char* line = checked_format("traceroute: bad host '%s' \n", text);
        announce_and_fail(line, true, "bad host %s", text);
    }
    h.name = checked_strdup(found->name ? found->name : text);
    while (found->addresses[h.count]) ++h.count;
    h.addresses = static_cast<in_addr*>(checked_alloc(h.count * sizeof(in_addr)));
    for (int i = 0; i < h.count; ++i) memcpy(&h.addresses[i], found->addresses[i], 4);
    return h;
}

// `text` needs INET_ADDRSTRLEN bytes. It is also the result, so the call can stand directly among
// printf arguments, but two addresses in one printf need two buffers.
const char* dotted(struct in_addr address, char* text) {
    return inet_ntop(AF_INET, &address, text, INET_ADDRSTRLEN);
}

void warn_if_several(const trace_host& h, const char* name) {
    if (h.count > 1) {
        char text[INET_ADDRSTRLEN];
        warn_message("warning: %s has multiple addresses; using %s", name,
                     dotted(h.addresses[0], text));
    }
}

up_interface* list_up_interfaces(int* count) {
    int fd = checked_socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer_size = 32768;
    struct ifconf ifc {};
    ifc.ifc_len = buffer_size;
    ifc.ifc_buf = static_cast<char*>(checked_alloc(buffer_size));
    // On return the kernel has replaced ifc_len with the number of bytes it filled in, and the
    // entry count below is derived from that.
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0 || ifc.ifc_len < static_cast<int>(sizeof(struct ifreq))) {
        if (errno == EINVAL) {
            char* line = checked_format("SIOCGIFCONF: ifreq struct too small (%u bytes) \n",
                                        static_cast<unsigned>(buffer_size));
            announce_and_fail(line, false, "SIOCGIFCONF: ifreq struct too small (%u bytes)",
                              static_cast<unsigned>(buffer_size));
        }
        announce_and_fail("SIOCGIFCONF \n", true, "SIOCGIFCONF");
    }
    int entries = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
    auto* list = static_cast<up_interface*>(checked_zalloc(entries * sizeof(up_interface)));
    int n = 0;
    for (int i = 0; i < entries; ++i) {
        // A copy is used because the flags and the address share a union in ifreq: asking for the
        // flags overwrites the address, so it is fetched again afterwards.
        struct ifreq request = ifc.ifc_req[i];
        if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
            if (errno == ENXIO || errno == ENODEV) continue;   // gone meanwhile
            fatal_errno("SIOCGIFFLAGS: %.*s", static_cast<int>(IFNAMSIZ), request.ifr_name);
        }
        // Interfaces that are down leave n where it is, so the list has no gaps and cannot outgrow
        // its `entries` slots.
        if (!(request.ifr_flags & IFF_UP)) continue;
        memcpy(list[n].name, request.ifr_name, IFNAMSIZ);
        list[n].name[IFNAMSIZ] = '\0';
        if (ioctl(fd, SIOCGIFADDR, &request) < 0) fatal_errno("SIOCGIFADDR: %s", list[n].name);
        list[n].address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr;
        ++n;
    }
    free(ifc.ifc_buf);
    close(fd);
    if (n == 0)
        announce_and_fail("traceroute: can't find any network interfaces \n", false,
                          "can't find any network interfaces");
    *count = n;
    return list;
}

// Does not return null: an unknown name ends the program. The result points into `list` and is
// valid until that is freed.
const up_interface* find_interface(const up_interface* list, int count, const char* name) {
    for (int i = 0; i < count; ++i)
        if (strncmp(list[i].name, name, IFNAMSIZ) == 0) return &list[i];
    char* line = checked_format("traceroute: can't find interface %s \n", name);
    announce_and_fail(line, false, "can't find interface %s", name);
}

// The interface of the most specific route to the destination.
const up_interface* routing_interface(const up_interface* list, int count) {
    FILE* table = checked_fopen(route_table, "r");
    char line[512], name[256], chosen[256] = "";
    uint32_t best_mask = 0;
    bool first = true, found = false;
    while (fgets(line, sizeof line, table)) {
        // The column heading is skipped only as the very first line; any later line has to parse.
        if (first && strncmp(line, "Iface", 5) == 0) {
            first = false;
            continue;
        }
        first = false;
        unsigned destination, flags, mask;
        // The starred fields are read and dropped; name, destination, flags and mask make the four
        // conversions required.
        if (sscanf(line, "%255s %x %*s %x %*s %*s %*s %x", name, &destination, &flags, &mask) != 4)
            announce_and_fail("junk in buffer \n", false, "junk in buffer");
        // The table's numbers are the address bytes as the kernel keeps them.
        uint32_t host_mask = ntohl(mask);
        // Flag bit 1 marks a route that is up. The test for best_mask == 0 admits the default
        // route, whose mask 0 is not greater than the starting value; among several default routes
        // the last one listed stays, until a more specific route replaces it.
        if ((ts.destination.s_addr & mask) == destination && (flags & 1) &&
            (host_mask > best_mask || best_mask == 0)) {
            best_mask = host_mask;
            copy_text_bounded(chosen, name, sizeof chosen);
            found = true;
        }
    }
    fclose(table);
    if (!found) announce_and_fail("traceroute: can't find interface \n", false, "can't find interface");
    return find_interface(list, count, chosen);
}

// Sets ts.source from the -s address or, without one, from the interface that routes to
// ts.destination, which must therefore be known before the call.
void choose_source(const char* source_arg, const char* interface_arg) {
    int count = 0;
    up_interface* list = list_up_interfaces(&count);
    const up_interface* wanted = interface_arg ? find_interface(list, count, interface_arg) : nullptr;
    if (source_arg) {
        trace_host h = resolve_trace_host(source_arg);
        // The name is kept for the heading, so just the address array is freed below.
        ts.source_name = h.name;
        if (!wanted) {
            warn_if_several(h, h.name);
            ts.source = h.addresses[0];
        } else {
            // With both -s and -i, the source name may have several addresses, and the one that
            // equals the interface's address is taken.
            int i = 0;
            while (i < h.count && h.addresses[i].s_addr != wanted->address.s_addr) ++i;
            if (i == h.count) fatal_message("%s is not on interface %s", source_arg, interface_arg);
            ts.source = h.addresses[i];
        }
        free(h.addresses);
    } else {
        ts.source = routing_interface(list, count)->address;
    }
    free(list);
}

void reset_hop() {
    ts.hop_host[0] = ts.hop_address[0] = '\0';
    ts.hop_error_code = 0;
    memset(ts.hop_rtt_ms, 0, sizeof ts.hop_rtt_ms);
    ts.hop_rtt_count = 0;
}

// Number 0 writes the closing version, which keeps the records but adds none. The whole file is
// composed in memory first and handed to replace_file together with the temporary path, and the
// hop record merely borrows the strings in ts for the call.
void write_trace_results(int number) {
    size_t previous_length = 0;
    char* previous = read_regular_file(stats_path, &previous_length);
    trace_hop_record hop{number, ts.hop_host, ts.hop_address, ts.hop_error_code,
                         {ts.hop_rtt_ms[0], ts.hop_rtt_ms[1], ts.hop_rtt_ms[2]}, ts.hop_rtt_count};
    size_t length = 0;
    char* text = compose_trace_results(previous, previous_length, number, ts.response_time_ms,
                                       &hop, &length);
    replace_file(stats_path, stats_temporary, text, length);
    free(text);
    free(previous);
}

void dump_probe() {
    const uint8_t* p = ts.probe.packet;
    int length = ts.probe.packet_length;
    printf("[ %d bytes", length);
    int i = 0;
    // Prints 16-bit words, eight to a line. An odd last byte is left for the step after the loop:
    // 39 bytes give 19 words and one two-digit byte.
    for (; i + 1 < length; i += 2) {
        if (i % 16 == 0) fputs("\n\t", stdout);
        printf(" %04x", get_be16(p + i));
    }
    if (i < length) {
        if (i % 16 == 0) fputs("\n\t", stdout);
        printf(" %02x", p[i]);
    }
    puts("]");
}

const char* verbose_type_name(unsigned type) {
    static const char* const names[] = {
        "Echo Reply", "ICMP 1", "ICMP 2", "Dest Unreachable", "Source Quench", "Redirect",
        "ICMP 6", "ICMP 7", "Echo", "Router Advert", "Router Solicit", "Time Exceeded",
        "Param Problem", "Timestamp", "Timestamp Reply", "Info Request", "Info Reply",
        "Mask Request", "Mask Reply"};
    return type < sizeof names / sizeof names[0] ? names[type] : "OUT-OF-RANGE";
}

// run_probe calls this after checking that the IP header and 8 more bytes are there, so type and
// code can be read directly.
void dump_unexpected(int length, struct in_addr from) {
    unsigned header = ip_header_length(ts.reply, length);
    const uint8_t* icmp = ts.reply + header;
    int icmp_length = length - static_cast<int>(header);
    char sender[INET_ADDRSTRLEN], target[INET_ADDRSTRLEN];
    struct in_addr to;
    memcpy(&to, ts.reply + 16, 4);
    printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", icmp_length,
           dotted(from, sender), dotted(to, target), icmp[0], verbose_type_name(icmp[0]), icmp[1]);
    // The label counts from the end of the first ICMP word, so label 4 shows the bytes at offset
    // 8, right after the ICMP header. With 36 ICMP bytes the last word printed is 28; an
    // incomplete word is left out.
    for (int i = 4; i < icmp_length; i += 4) {
        if (4 + i + 4 > icmp_length) break;
        printf("%2d: x%8.8x\n", i, get_be32(icmp + 4 + i));
    }
}

// Prints the mark of an unreachable message; true when it means the
// destination was reached.
bool print_unreachable(unsigned code, unsigned reply_ttl, uint32_t pmtu) {
    switch (code) {
    case 0: fputs(" !N", stdout); return false;
    case 1: fputs(" !H", stdout); return false;
    // Protocol and port unreachable come from the addressed host itself, so both count as arrival.
    // Port unreachable is the normal end of a UDP trace and gets no mark of its own.
    case 2: fputs(" !P", stdout); return true;
    case 3:
        if (reply_ttl <= 1) fputs(" !", stdout);
        return true;
    // A next-hop MTU of 1400 prints as " !F-1400".
    case 4: printf(" !F-%d", static_cast<int>(pmtu)); return false;
    case 5: fputs(" !S", stdout); return false;
    case 6: case 7: fputs(" !U", stdout); return false;
    case 8: fputs(" !I", stdout); return false;
    case 9: case 13: fputs(" !A", stdout); return false;
    case 10: case 15: fputs(" !C", stdout); return false;
    case 11: case 12: fputs(" !T", stdout); return false;
    case 14: fputs(" !V", stdout); return false;
    default: printf(" !<%d>", static_cast<int>(code)); return false;
    }
}

void pause_ms(unsigned ms) {
    struct timespec t {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // nanosleep stores the time left in t when a signal interrupts it, so the repeat sleeps just
    // the remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Tallies for one time-to-live. `last` holds an address only once `printed` is not 0.
struct hop_counts {
    int reached, unreachable, printed;
    struct in_addr last;
};

// Sends one probe and waits for its answer; prints what happens.  A wait
// that fails (not merely interrupted) sets wait_failed: the probes would
// otherwise leave back to back without ever being answered.
void run_probe(unsigned ttl, uint16_t sequence, hop_counts& hop) {
    // Taken before the probe is filled and, with -v, dumped, so the printed time includes that
    // work.
    uint32_t send_time = static_cast<uint32_t>(current_time_us());
    fill_probe(ts.probe, sequence, ttl, ts.destination);
    if (ts.mask & opt_v) dump_probe();
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    // The packet goes to the first gateway when there is one; the source route inside it leads on
    // to the destination.
    to.sin_addr = ts.first_hop;
    ssize_t sent = checked_sendto(ts.send_socket, ts.probe.packet, ts.probe.packet_length,
                                  reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent != ts.probe.packet_length)
        info_message("wrote %s %d chars, ret=%d", ts.host_text, ts.probe.packet_length,
                     static_cast<int>(sent));
    // A raw ICMP socket also receives messages meant for other programs. Whatever does not answer
    // this probe is passed over, and another full wait begins.
    for (;;) {
        struct pollfd pfd {ts.receive_socket, POLLIN, 0};
        int length = 0;
        struct sockaddr_in from {};
        int ready = poll_retry(&pfd, 1, ts.wait_ms);
        if (ready < 0) {
            ts.wait_failed = true;
            return;
        }
        if (ready > 0) {
            socklen_t from_length = sizeof from;
            length = static_cast<int>(recvfrom(ts.receive_socket, ts.reply, sizeof ts.reply, 0,
                                               reinterpret_cast<sockaddr*>(&from), &from_length));
        }
        // Length is still 0 when the wait ran out. The "*" it leaves in the hop fields is what
        // run_hops tests before recording.
        if (length == 0) {
            fputs(" *", stdout);
            copy_text_bounded(ts.hop_host, "*", sizeof ts.hop_host);
            copy_text_bounded(ts.hop_address, "*", sizeof ts.hop_address);
            fflush(stdout);
            return;
        }
        uint32_t receive_time = static_cast<uint32_t>(current_time_us());
        // A failed receive gives a negative length; it takes header 0 here and is then treated as
        // a packet that is too short.
        unsigned header = length > 0 ? ip_header_length(ts.reply, length) : 0;
        char sender[INET_ADDRSTRLEN];
        dotted(from.sin_addr, sender);
        if (header == 0 || length < static_cast<int>(header) + 8) {
            if (ts.mask & opt_v) printf("packet too short (%d bytes) from %s\n", length, sender);
            continue;
        }
        reply_verdict v = classify_reply(ts.reply, length, ts.probe, sequence);
        if (v.kind == not_an_answer) {
            if (ts.mask & opt_v) dump_unexpected(length, from.sin_addr);
            continue;
        }
        // A router that answers all probes of a hop is named once; an answer from a different
        // address than the previous one is named again.
        if (hop.printed == 0 || from.sin_addr.s_addr != hop.last.s_addr) {
            if (ts.mask & opt_n)
                printf(" %s", sender);
            else
                printf(" %s (%s)", sender, sender);
            ++hop.printed;
        }
        // Every answer names the hop, also one that follows a lost probe.
        copy_text_bounded(ts.hop_host, ts.mask & opt_n ? "" : sender, sizeof ts.hop_host);
        copy_text_bounded(ts.hop_address, sender, sizeof ts.hop_address);
        if (ts.mask & opt_v) {
            struct in_addr target;
            memcpy(&target, ts.reply + 16, 4);
            char target_text[INET_ADDRSTRLEN];
            printf(" %d bytes to %s", length - static_cast<int>(header), dotted(target, target_text));
        }
        hop.last = from.sin_addr;
        // Unsigned subtraction stays right when the 32-bit microsecond clock wraps between the two
        // readings: 500 - 4294967000 gives 796, printed as 0.796 ms.
        uint32_t rtt = receive_time - send_time;
        printf("  %u.%03u ms", rtt / 1000, rtt % 1000);
        ts.response_time_ms = rtt / 1000;
        // -q may ask for more probes, but the record has room for three times, so the first three
        // answers are kept.
        if (ts.hop_rtt_count < 3) ts.hop_rtt_ms[ts.hop_rtt_count++] = rtt / 1000;
        unsigned reply_ttl = ts.reply[8];
        if (ts.mask & opt_l) printf(" (%d)", static_cast<int>(reply_ttl));
        // This verdict comes from echo replies alone; UDP probes arrive through the unreachable
        // branch.
        if (v.kind == destination_reached) {
            if (reply_ttl <= 1) fputs(" !", stdout);
            ++hop.reached;
        } else if (v.kind == unreachable) {
            // The code is stored even when it means arrival, so a hop ended by port unreachable is
            // recorded with error code 3.
            ts.hop_error_code = v.code;
            if (print_unreachable(v.code, reply_ttl, v.pmtu))
                ++hop.reached;
            else
                ++hop.unreachable;
        }
        fflush(stdout);
        return;
    }
}

void run_hops() {
    // Runs on across hops, so a late answer to an earlier probe does not match the current one.
    // With three probes per hop, the third hop uses 7 to 9.
    uint16_t sequence = 0;
    int recorded_hops = 0;
    for (unsigned ttl = ts.first_ttl;; ++ttl) {
        reset_hop();
        printf("%2d ", static_cast<int>(ttl));
        hop_counts hop{0, 0, 0, {}};
        for (int index = 0; index < ts.probes; ++index) {
            // The pause separates the probes of one hop; none is made before the first.
            if (index != 0 && ts.pause_ms) pause_ms(ts.pause_ms);
            ++sequence;
            run_probe(ttl, sequence, hop);
            if (ts.wait_failed) break;
        }
        putchar('\n');
        // The row is finished with a line end, but a hop cut short by a failed wait is not
        // recorded.
        if (ts.wait_failed) break;
        // The fields hold what the last probe left, so a hop that ends on a lost probe is skipped.
        // recorded_hops therefore numbers the records and can lag behind the time-to-live.
        if (ts.write_results && strcmp(ts.hop_host, "*") != 0 && strcmp(ts.hop_address, "*") != 0) {
            write_trace_results(++recorded_hops);
            usleep(1);
        }
        // All but one probe answered as unreachable is enough to stop: two of three. The test for
        // a non-zero count matters with a single probe, where probes - 1 is 0 and every hop would
        // end the trace.
        if (hop.reached || (hop.unreachable && hop.unreachable >= ts.probes - 1) ||
            ttl + 1 > ts.max_ttl)
            break;
    }
}

void set_dont_route(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
}

}  // namespace

int traceroute_main(int, char** argv) {
    const char *tos_arg = nullptr, *interface_arg = nullptr, *max_arg = nullptr,
               *port_arg = nullptr, *probes_arg = nullptr, *source_arg = nullptr,
               *wait_arg = nullptr, *pause_arg = nullptr, *first_arg = nullptr;
    string_list* gateway_args = nullptr;
    // ts is global, so values from an earlier call in the same process are wiped before the
    // defaults go in.
    ts = trace_state{};
    ts.max_packet = 32768;
    ts.probe.base_port = 33434;
    ts.wait_ms = 5000;
    ts.probe.ip_checksums = true;
    ts.max_ttl = 30;
    ts.first_ttl = 1;
    ts.probes = 3;
    uint32_t mask = parse_command_options(argv, traceroute_option_string, "x-x:g::", &tos_arg,
                                          &interface_arg, &max_arg, &port_arg, &probes_arg,
                                          &source_arg, &wait_arg, &pause_arg, &first_arg,
                                          &gateway_args);
    ts.mask = mask;
    int operands = 0;
    while (argv[optind + operands]) ++operands;
    if (operands < 1 || operands > 2) print_usage_and_fail();
    bool dont_fragment = mask & opt_F;
    if (mask & opt_x) {
        ts.probe.ip_checksums = false;
        warn_message("warning: ip checksums disabled");
    }
    if (mask & opt_t) ts.tos = parse_decimal_range(tos_arg, 0, 255);
    if (mask & opt_m) ts.max_ttl = parse_decimal_range(max_arg, 1, 255);
    if (mask & opt_p) ts.probe.base_port = parse_u16(port_arg);
    // The upper bound is the largest int, so the cast cannot change the value.
    if (mask & opt_q) ts.probes = static_cast<int>(parse_decimal_range(probes_arg, 1, 2147483647));
    if ((mask & opt_s) && getuid() != 0) fatal_message("-s %s: permission denied", source_arg);
    if (mask & opt_w) ts.wait_ms = static_cast<int>(parse_decimal_range(wait_arg, 2, 86400));
    if (mask & opt_z) ts.pause_ms = parse_decimal_range(pause_arg, 0, 3600000);
    if (mask & opt_f) ts.first_ttl = parse_decimal_range(first_arg, 1, 255);
    ts.probe.icmp = mask & opt_I;
    // Setting the top bit keeps the identifier at 32768 or above, also when it serves as UDP
    // source port: process 1234 gives 34002.
    ts.probe.identifier = static_cast<uint16_t>(getpid() | 0x8000);

    // The raw sockets are all that needs the set-user-id rights.
    ts.receive_socket = checked_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ts.send_socket = checked_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    set_close_on_exec(ts.receive_socket);
    set_close_on_exec(ts.send_socket);
    // Name lookups, the pid file and the result file all come after this call and so run with the
    // real user's rights.
    drop_to_real_user();

    if (mask & opt_r) set_dont_route(ts.receive_socket);
    if (mask & opt_D) {
        write_pid_file(pid_path, getpid());
        ts.write_results = true;
    }
    for (string_list* g = gateway_args; g; g = g->next) {
        if (ts.gateway_count == trace_max_gateways)
            fatal_message("no more than %d gateways", trace_max_gateways);
        trace_host gateway = resolve_trace_host(g->text);
        // List order is visiting order: the first entry becomes the address the packet is sent to.
        // Eight gateways need 36 bytes of options, within the 40 that IPv4 allows.
        ts.gateways[ts.gateway_count++] = gateway.addresses[0];
        free(gateway.name);
        free(gateway.addresses);
    }
    // The first gateway moves to the IP header and the destination takes its place in the list, so
    // there are as many addresses as gateways, plus 4 bytes of option head: two gateways make 12.
    ts.probe.option_length = ts.gateway_count ? 4 * (ts.gateway_count + 1) : 0;
    if (ts.first_ttl > ts.max_ttl) {
        char* line = checked_format("first ttl (%d) may not be greater than max ttl (%d) \n",
                                    static_cast<int>(ts.first_ttl), static_cast<int>(ts.max_ttl));
        announce_and_fail(line, false, "first ttl (%d) may not be greater than max ttl (%d)",
                          static_cast<int>(ts.first_ttl), static_cast<int>(ts.max_ttl));
    }
    // 20 bytes of IP header and 8 of UDP or ICMP header leave 10 for data, which covers the two
    // data bytes fill_probe writes at any permitted size.
    ts.min_packet = 38 + ts.probe.option_length;
    ts.probe.packet_length = ts.min_packet;
    if (operands == 2)
        ts.probe.packet_length = static_cast<int>(
            parse_decimal_range(argv[optind + 1], ts.min_packet, ts.max_packet));

    trace_host target = resolve_trace_host(argv[optind]);
    ts.destination = target.addresses[0];
    warn_if_several(target, argv[optind]);
    // The name stays allocated for the rest of the run, because the heading and run_probe's
    // short-write message use it.
    ts.host_text = target.name;
    free(target.addresses);

    int size = ts.probe.packet_length;
    if (setsockopt(ts.send_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
        fatal_errno("SO_SNDBUF");
    int on = 1;
    // ENOPROTOOPT is tolerated: on Linux an IPPROTO_RAW socket already expects the caller's own IP
    // header.
    if (setsockopt(ts.send_socket, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0 &&
        errno != ENOPROTOOPT)
        fatal_errno("IP_HDRINCL");
    if (mask & opt_r) set_dont_route(ts.send_socket);

    // The zero fill matters: the ICMP code and the data bytes after the first two are not written
    // by the probe functions.
    ts.probe.packet = static_cast<uint8_t*>(checked_zalloc(ts.probe.packet_length));
    build_probe_header(ts.probe, ts.tos, dont_fragment, ts.destination, ts.gateways,
                       ts.gateway_count, &ts.first_hop);
    // Needs ts.destination for the route search, and has to precede run_hops because the source
    // address enters the checksums.
    choose_source(source_arg, interface_arg);
    set_probe_source(ts.probe, ts.source);
    if (interface_arg)
        setsockopt(ts.send_socket, SOL_SOCKET, SO_BINDTODEVICE, interface_arg,
                   strlen(interface_arg) + 1);

    char text[INET_ADDRSTRLEN];
    printf("traceroute to %s (%s)", ts.host_text, dotted(ts.destination, text));
    if (ts.source_name) printf(" from %s", ts.source_name);
    printf(", %d hops max, %d byte packets\n", static_cast<int>(ts.max_ttl),
           ts.probe.packet_length);
    fflush(stdout);

    run_hops();

    if (ts.write_results) {
        // The closing version is written before the pid file goes, so once that file is gone the
        // results are already complete.
        write_trace_results(0);
        remove_quietly(pid_path);
    }
    ts.write_results = false;
    fflush(stdout);
    // Only a failed wait gives status 1; a trace that runs out of hops without reaching the host
    // still returns 0.
    return ts.wait_failed ? 1 : 0;
}
