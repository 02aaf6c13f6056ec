// ping: ICMP echo requests to one IPv4 host, one at a time, with an optional
// pid file and result file for the gateway's management processes.
#include "netdiag/ping.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/clock.h"
#include "core/io.h"
#include "core/maker.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/sockaddr.h"
#include "core/text.h"
#include "netdiag/inet.h"
#include "netdiag/varfiles.h"

namespace {

// Sends echo requests one at a time and keeps the tally in the single ping_state ps. ping_main
// reads the options, opens the raw socket, resolves the host and enters receive_loop. There each
// request is followed by waits until handle_datagram accepts an answer or the time runs out, and
// the next request then goes out at once. examine_ping_reply judges only the bytes; the sender,
// the sequence and duplicates are checked against ps. The loop's normal end and an interrupt both
// lead to finish_ping, which prints the summary, writes the result file if asked and exits.
const char pid_path[] = "/var/pingPid";
const char stats_path[] = "/var/pingStats";
const char stats_temporary[] = "/var/pingStatsTmp";

constexpr char ping_option_string[] = "qvc:W:ws:I:4";
constexpr auto opt_q = option_bit(ping_option_string, 'q');
constexpr auto opt_c = option_bit(ping_option_string, 'c');
constexpr auto opt_W = option_bit(ping_option_string, 'W');
constexpr auto opt_w = option_bit(ping_option_string, 'w');
constexpr auto opt_s = option_bit(ping_option_string, 's');
constexpr auto opt_I = option_bit(ping_option_string, 'I');

struct ping_state {
    int socket = -1;
    const char* interface_name = nullptr;
    bool has_source = false;
    struct sockaddr_in source_address {};
    // With the 8-byte header this makes a 64-byte ICMP message.
    uint32_t data_length = 56;
    uint32_t count = 3;
    uint32_t timeout_ms = 10000;
    uint16_t identifier = 0;
    // UINT32_MAX means that no round trip has been measured: the first one replaces it, and until
    // then finish_ping leaves out the min/avg/max line.
    ping_totals totals{0, 0, 0, UINT32_MAX, 0, 0};
    const char* host_text = nullptr;
    char host_ip_text[16] = "";
    struct sockaddr_in destination {};
    bool any_sender = false;          // broadcast or multicast destination
    // One bit per sequence number modulo 1024; a set bit means that a reply to it has been
    // counted.
    uint8_t seen_sequences[128] = {};
    // Set once the pid file is written, so it also tells the ways out that there is a pid file to
    // remove.
    bool write_results = false;
    bool quiet = false;
    uint32_t final_sent = 0;
    uint8_t* request = nullptr;
    uint8_t* reply = nullptr;
};

ping_state ps;
// The only thing the signal handler touches; receive_loop reads it after each wait.
volatile sig_atomic_t interrupted;

// The table is indexed by the ICMP type number. Gaps hold null and, like types above 18, give the
// unknown text.
const char* icmp_type_name(unsigned type) {
    static const char* const names[] = {
        "Echo Reply", nullptr, nullptr, "Destination Unreachable", "Source Quench",
        "Redirect (change route)", nullptr, nullptr, "Echo Request", nullptr, nullptr,
        "Time Exceeded", "Parameter Problem", "Timestamp Request", "Timestamp Reply",
        "Information Request", "Information Reply", "Address Mask Request",
        "Address Mask Reply"};
    const char* name = type < sizeof names / sizeof names[0] ? names[type] : nullptr;
    return name ? name : "unknown ICMP type";
}

void remove_pid_file_if_kept() {
    if (ps.write_results) remove_quietly(pid_path);
    ps.write_results = false;
}

// Raw sockets need the set-user-id rights; they end right after.
void open_icmp_socket() {
    ps.socket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (ps.socket < 0) {
        if (errno == EPERM || errno == EACCES) fatal_message("permission denied. (are you root?)");
        fatal_errno("can't create raw socket");
    }
    set_close_on_exec(ps.socket);
    drop_to_real_user();
}

// Works on a copy of the totals, so putting final_sent in place of sent leaves the live counters
// alone.
void write_ping_results(bool final) {
    ping_totals t = ps.totals;
    if (final) t.sent = ps.final_sent;
    char record[400];
    int n = format_ping_record(record, sizeof record, final, ps.host_ip_text, t);
    replace_file(stats_path, stats_temporary, record, n);
}

// The format must take two unsigned values: 1234 us is passed as 1 and 234, which %u.%03u shows as
// 1.234.
void print_ms(const char* format, uint32_t us) { printf(format, us / 1000, us % 1000); }

// The final record is written before the pid file is removed, so a process that waits for the pid
// file to go finds the finished result.
[[noreturn]] void finish_ping(int status = 0) {
    signal(SIGINT, SIG_IGN);
    const ping_totals& t = ps.totals;
    ps.final_sent = t.sent;
    printf("\n--- %s ping statistics ---\n", ps.host_text);
    printf("%lu packets transmitted, ", static_cast<unsigned long>(t.sent));
    printf("%lu packets received, ", static_cast<unsigned long>(t.received));
    if (t.duplicates) printf("%lu duplicates, ", static_cast<unsigned long>(t.duplicates));
    printf("%lu%% packet loss\n", static_cast<unsigned long>(loss_percent(t.sent, t.received)));
    // Replies with fewer than 4 data bytes carry no time. Where a time was measured, the same
    // reply also raised received or duplicates, so the divisor is at least 1.
    if (t.rtt_min != UINT32_MAX) {
        uint32_t average = static_cast<uint32_t>(t.rtt_sum / (t.received + t.duplicates));
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", t.rtt_min / 1000,
               t.rtt_min % 1000, average / 1000, average % 1000, t.rtt_max / 1000,
               t.rtt_max % 1000);
    }
    if (ps.write_results) {
        write_ping_results(true);
        remove_quietly(pid_path);
    }
    ps.write_results = false;
    fflush(stdout);
    exit(status);
}

void note_interrupt(int) { interrupted = 1; }

void send_echo_request() {
    uint16_t sequence = static_cast<uint16_t>(ps.totals.sent);
    // Clears the bit left from 1024 requests earlier; otherwise the first reply to this one would
    // pass for a duplicate. Sequence 1030 gives 1030 % 1024 / 8 = 0 and 1030 % 8 = 6, so byte 0,
    // bit 6.
    ps.seen_sequences[sequence % 1024 / 8] &= static_cast<uint8_t>(~(1u << (sequence % 8)));
    // The sequence was taken before this step, so the first request has number 0 while sent
    // becomes 1.
    ++ps.totals.sent;
    size_t length = build_echo_request(ps.request, ps.data_length, ps.identifier, sequence,
                                       static_cast<uint32_t>(current_time_us()));
    ssize_t n = checked_sendto(ps.socket, ps.request, length,
                               reinterpret_cast<const sockaddr*>(&ps.destination),
                               sizeof ps.destination);
    if (static_cast<size_t>(n) != length) fatal_message("write error");
}

bool sender_accepted(const struct sockaddr_in& from) {
    return ps.any_sender || from.sin_addr.s_addr == ps.destination.sin_addr.s_addr;
}

// Applies the reply rules to one datagram; true when it ends the attempt.
bool handle_datagram(long length, const struct sockaddr_in& from) {
    ping_reply r = examine_ping_reply(ps.reply, length, ps.data_length, ps.identifier);
    if (r.kind == reply_other_type) {
        warn_message("warning: got ICMP %d (%s)", static_cast<int>(r.type), icmp_type_name(r.type));
        return false;
    }
    if (r.kind != reply_echo) return false;
    // Only the pinged host answers, and only requests that really went out.
    if (!sender_accepted(from) || !sequence_was_sent(ps.totals.sent, r.sequence)) return false;

    ping_totals& t = ps.totals;
    uint32_t rtt = 0;
    if (r.has_time) {
        // Both values are the low 32 bits of the clock, and unsigned subtraction stays right when
        // it wraps between sending and receiving.
        rtt = static_cast<uint32_t>(current_time_us()) - r.send_time;
        t.rtt_sum += rtt;
        if (rtt < t.rtt_min) t.rtt_min = rtt;
        if (rtt > t.rtt_max) t.rtt_max = rtt;
    }
    uint8_t& bits = ps.seen_sequences[r.sequence % 1024 / 8];
    uint8_t bit = static_cast<uint8_t>(1u << (r.sequence % 8));
    const char* suffix = "";
    // A duplicate has already added its time to rtt_sum, which is why averages divide by received
    // + duplicates.
    if (bits & bit) {
        ++t.duplicates;
        suffix = " (DUP!)";
    } else {
        bits |= bit;
        ++t.received;
    }
    if (ps.write_results) {
        write_ping_results(false);
        usleep(1);
    }
    if (!ps.quiet) {
        char sender[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        printf("%d bytes from %s: seq=%u ttl=%d", static_cast<int>(r.icmp_length), sender,
               r.sequence, static_cast<int>(r.ttl));
        if (r.has_time) print_ms(" time=%u.%03u ms", rtt);
        printf("%s\n", suffix);
        fflush(stdout);
    }
    return true;
}

// Broadcast and multicast destinations are answered by other hosts.  The
// routing tables know the broadcast addresses: connecting a datagram socket
// to one is refused while the broadcast option is off.
bool destination_is_group(const struct sockaddr_in& destination) {
    uint32_t host = ntohl(destination.sin_addr.s_addr);
    if (host == INADDR_BROADCAST || IN_MULTICAST(host)) return true;
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a probe socket the destination is taken for a single host.
    if (probe < 0) return false;
    struct sockaddr_in to = destination;
    to.sin_port = htons(9);
    // Connecting a datagram socket sends no packet; it only makes the kernel look up the route.
    bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
                   errno == EACCES;
    close(probe);
    return refused;
}

void set_up_socket(const struct sockaddr_in& destination) {
    // The 136 bytes beyond the data hold the longest IP header, 60 bytes, and the 8-byte ICMP
    // header with room to spare.
    ps.reply = static_cast<uint8_t*>(checked_alloc(ps.data_length + 136));
    ps.request = static_cast<uint8_t*>(checked_zalloc(ps.data_length + 8));
    ps.destination = destination;
    ps.any_sender = destination_is_group(destination);
    if (ps.has_source) {
        if (setsockopt(ps.socket, IPPROTO_IP, IP_MULTICAST_IF, &ps.source_address.sin_addr,
                       sizeof ps.source_address.sin_addr) != 0)
            fatal_message("can't set multicast source interface");
        checked_bind(ps.socket, reinterpret_cast<const sockaddr*>(&ps.source_address),
                     sizeof ps.source_address);
    }
    if (ps.interface_name)
        setsockopt(ps.socket, SOL_SOCKET, SO_BINDTODEVICE, ps.interface_name,
                   strlen(ps.interface_name) + 1);
    set_broadcast_option(ps.socket);
    int size = 49152;
    setsockopt(ps.socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    // The interrupt is let through only while waiting, so that the summary
    // is never written in the middle of a reply.
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, nullptr);
}

// The time left of the attempt that started at `start`.
struct timespec remaining_wait(const wzt_time& start, uint32_t timeout_ms) {
    int64_t full_us = static_cast<int64_t>(timeout_ms) * 1000;
    wzt_time now;
    WZT_UTIL_GetSysTime(&now);
    int64_t seconds = now.tv_sec - start.tv_sec;
    int64_t micro = now.tv_usec - start.tv_usec;
    // Borrows a second: from 10.900000 to 12.100000 the parts are 2 and -800000, which become 1
    // and 200000. Of 10000 ms there then remain 8 s and 800000000 ns.
    if (micro < 0) {
        micro += 1000000;
        --seconds;
    }
    int64_t left = full_us - (seconds * 1000000 + micro);
    // ppoll refuses a negative time; with zero it still picks up a datagram that has already
    // arrived.
    if (left < 0) left = 0;
    return {static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
}

void receive_loop(const struct sockaddr_in& destination) {
    set_up_socket(destination);
    sigset_t waiting_mask;
    // With a null set this only reads the current mask, from which SIGINT is then taken out for
    // the waits.
    sigprocmask(SIG_SETMASK, nullptr, &waiting_mask);
    sigdelset(&waiting_mask, SIGINT);

    uint32_t completed = 0;
    // True after a datagram that was not an answer: the next round then keeps the running attempt
    // and its start time instead of sending again.
    bool awaiting_more = false;
    wzt_time start{};
    struct pollfd pfd {ps.socket, POLLIN, 0};
    socklen_t buffer_size = ps.data_length + 136;
    while (completed < ps.count) {
        struct timespec wait;
        if (!awaiting_more) {
            WZT_UTIL_GetSysTime(&start);
            send_echo_request();
            wait = {static_cast<time_t>(ps.timeout_ms / 1000),
                    static_cast<long>(ps.timeout_ms % 1000) * 1000000};
        } else {
            wait = remaining_wait(start, ps.timeout_ms);
        }
        // ppoll changes the mask and waits in one step, so an interrupt that came while SIGINT was
        // blocked ends this wait instead of being lost.
        int ready = ppoll(&pfd, 1, &wait, &waiting_mask);
        // Tested before the result, since an interrupted wait also returns -1.
        if (interrupted) finish_ping();
        if (ready < 0 && errno != EINTR) {
            // A wait that cannot be made at all would send the next request
            // at once, again and again: the run ends here instead.
            warn_errno("select");
            finish_ping(1);
        }
        // A timeout completes the attempt as a reply does, so a silent host still uses up count.
        if (ready == 0) {
            ++completed;
            awaiting_more = false;
            puts("Request timed out");
            fflush(stdout);
            continue;
        }
        long length = -1;
        struct sockaddr_in from {};
        if (ready > 0) {
            socklen_t from_length = sizeof from;
            length = recvfrom(ps.socket, ps.reply, buffer_size, 0,
                              reinterpret_cast<sockaddr*>(&from), &from_length);
        }
        if (length < 0) {
            if (errno != EINTR) warn_errno("recvfrom");
            puts("Request timed out");
            fflush(stdout);
            continue;
        }
        awaiting_more = true;
        if (handle_datagram(length, from)) {
            ++completed;
            awaiting_more = false;
        }
    }
}

}  // namespace

size_t build_echo_request(uint8_t* out, uint32_t data_length, uint16_t identifier,
                          uint16_t sequence, uint32_t send_time) {
    size_t length = 8 + static_cast<size_t>(data_length);
    memset(out, 0, length);
    out[0] = 8;
    put_be16(out + 4, identifier);
    put_be16(out + 6, sequence);
    uint8_t time_bytes[4];
    put_be32(time_bytes, send_time);
    // With fewer than 4 data bytes only the leading bytes of the time fit; the matching reply then
    // gets has_time false.
    memcpy(out + 8, time_bytes, data_length < 4 ? data_length : 4);
    // Comes last, because the checksum covers the whole message with its own field still 0 from
    // memset.
    put_be16(out + 2, internet_checksum(out, length));
    return length;
}

ping_reply examine_ping_reply(const uint8_t* datagram, long length, uint32_t data_length,
                              uint16_t identifier) {
    ping_reply r{};
    r.kind = reply_ignore;
    // A reply returns all the data, so a datagram shorter than the data plus the ICMP header is no
    // answer: with 56 data bytes, anything below 64.
    if (length < static_cast<long>(data_length) + 8) return r;
    unsigned header = ip_header_length(datagram, length);
    // The IP header can carry options and vary in length; this makes sure that the 8 ICMP header
    // bytes read below are there.
    if (header == 0 || length < static_cast<long>(header) + 8) return r;
    const uint8_t* icmp = datagram + header;
    // A raw ICMP socket also receives answers meant for other processes; the identifier keeps them
    // out.
    if (get_be16(icmp + 4) != identifier) return r;
    r.type = icmp[0];
    // When the host pings itself, the raw socket also receives the requests.
    if (r.type == 8) return r;
    if (r.type != 0) {
        r.kind = reply_other_type;
        return r;
    }
    r.kind = reply_echo;
    r.icmp_length = static_cast<unsigned>(length - header);
    r.sequence = get_be16(icmp + 6);
    // Needs the 8 header bytes and the 4 time bytes. An 84-byte datagram with a 20-byte IP header
    // leaves 64, so it has a time.
    r.has_time = r.icmp_length >= 12;
    if (r.has_time) r.send_time = get_be32(icmp + 8);
    r.ttl = datagram[8];
    return r;
}

uint32_t loss_percent(uint32_t sent, uint32_t received) {
    // Keeps the division from a zero divisor and the subtraction from wrapping. Otherwise the
    // result is rounded down: 3 sent and 2 received give 100 / 3 = 33.
    if (sent == 0 || received >= sent) return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(sent) - received) * 100 / sent);
}

int format_ping_record(char* out, size_t size, bool final, const char* host_ip,
                       const ping_totals& t) {
    uint32_t low = t.rtt_min, high = t.rtt_max, average = t.rtt_min;
    // Without a reply all three figures are UINT32_MAX and print as 4294967.295 ms; rtt_min still
    // has that value from the start.
    if (t.received == 0) {
        high = average = UINT32_MAX;
    } else {
        average = static_cast<uint32_t>(t.rtt_sum / (t.received + t.duplicates));
    }
    int n = snprintf(out, size,
                     "%d\nHost = %s\nSent = %lld\nReceive = %lld\nLost = %lld\n"
                     "Min = %u.%03u ms\nMax = %u.%03u ms\nAverage = %u.%03u ms\n",
                     final ? 1 : 0, host_ip, static_cast<long long>(t.sent),
                     static_cast<long long>(t.received),
                     static_cast<long long>(loss_percent(t.sent, t.received)), low / 1000,
                     low % 1000, high / 1000, high % 1000, average / 1000, average % 1000);
    // snprintf returns the length it wanted, so for a record that was cut the real length is size
    // - 1.
    return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}

// Takes the first IPv4 address listed for the named interface and returns 0, or -1 when there is
// none. The caller's text must have room for 128 bytes, the size given to inet_ntop.
int interface_ipv4_address(const char* name, int family, char* text) {
    if (family != AF_INET && family != AF_INET6) return -1;
    if (!name) return -1;
    struct ifaddrs* list;
    if (getifaddrs(&list) != 0) return -1;
    int result = -1;
    for (struct ifaddrs* i = list; i && result != 0; i = i->ifa_next) {
        // The list can hold entries without an address, so the pointer is tested before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || strcmp(i->ifa_name, name) != 0)
            continue;
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, 128))
            result = 0;
    }
    freeifaddrs(list);
    return result;
}

int ping_main(int, char** argv) {
    char interface_text[128] = {};
    const char *count_arg = nullptr, *wait_arg = nullptr, *size_arg = nullptr;
    char* interface_arg = nullptr;
    uint32_t mask = parse_command_options(argv, ping_option_string, "=1:q--v:v--q", &count_arg,
                                          &wait_arg, &size_arg, &interface_arg);
    if (mask & opt_c) ps.count = parse_unsigned(count_arg);
    if (mask & opt_W) ps.timeout_ms = parse_unsigned(wait_arg);
    // Larger requests could never leave in one datagram.
    if (mask & opt_s) ps.data_length = parse_decimal_range(size_arg, 0, ping_max_data);
    if (mask & opt_I) ps.interface_name = interface_arg;
    ps.quiet = mask & opt_q;
    ps.host_text = argv[optind];
    // Only the low 16 bits of the process number fit the ICMP field; replies are compared with the
    // same shortened value.
    ps.identifier = static_cast<uint16_t>(getpid());

    open_icmp_socket();

    if (mask & opt_w) {
        write_pid_file(pid_path, ps.identifier);
        printf("%s \n", ps.host_text);
        ps.write_results = true;
    }
    socket_address* resolved = resolve_host_or_none(ps.host_text, 0);
    // A name that resolves to anything but IPv4 counts as a bad address. The run then ends with
    // status 0, as it does below when the interface has no address.
    if (!resolved || resolved->u.sa.sa_family != AF_INET) {
        printf("ping: bad address '%s' \n", ps.host_text);
        fflush(stdout);
        warn_message("bad address '%s'", ps.host_text);
        remove_pid_file_if_kept();
        return 0;
    }
    struct sockaddr_in destination = resolved->u.sin;
    free(resolved);
    char destination_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &destination.sin_addr, destination_text, sizeof destination_text);
    copy_text_bounded(ps.host_ip_text, destination_text, sizeof ps.host_ip_text);

    if (ps.interface_name) {
        if (interface_ipv4_address(ps.interface_name, destination.sin_family, interface_text) != 0) {
            fputs("Interface not get ip address yet", stdout);
            fflush(stdout);
            remove_pid_file_if_kept();
            return 0;
        }
        ps.source_address.sin_family = AF_INET;
        ps.has_source = inet_pton(AF_INET, interface_text, &ps.source_address.sin_addr) == 1;
    }

    printf("PING %s (%s)", ps.host_text, destination_text);
    if (ps.has_source) {
        char source_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ps.source_address.sin_addr, source_text, sizeof source_text);
        printf(" from %s", source_text);
    }
    printf(": %d data bytes\n", static_cast<int>(ps.data_length));
    fflush(stdout);

    receive_loop(destination);
    // Exits with status 0 however many replies came, so callers must read the output or the result
    // file to learn of losses.
    finish_ping();
}
