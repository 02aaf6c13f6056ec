// arping: sends ARP requests (or unsolicited replies) for one IPv4 address
// on one interface once a second and reports the answers; also duplicate
// address detection and unsolicited announcements.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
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
#include "core/sockaddr.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "netconf/arp_payload.h"

namespace {

constexpr char arping_option_string[] = "DUAqfbc:w:I:s:";
constexpr auto opt_D = option_bit(arping_option_string, 'D');
constexpr auto opt_U = option_bit(arping_option_string, 'U');
constexpr auto opt_A = option_bit(arping_option_string, 'A');
constexpr auto opt_q = option_bit(arping_option_string, 'q');
constexpr auto opt_f = option_bit(arping_option_string, 'f');
constexpr auto opt_b = option_bit(arping_option_string, 'b');
constexpr auto opt_c = option_bit(arping_option_string, 'c');
constexpr auto opt_w = option_bit(arping_option_string, 'w');
constexpr auto opt_s = option_bit(arping_option_string, 's');
// Exactly one operand; -D ends at the first reply; -A is -U with replies.
constexpr char arping_rules[] = "=1:Df:AU";

struct arping_state {
    uint32_t options;
    struct in_addr source, target;
    struct sockaddr_ll own, destination;
    int fd;
    bool unicast_mode;
    int32_t count;          // probes still to send; -1: no limit
    uint32_t last_send;     // microsecond clock, low 32 bits; 0: none yet
    uint32_t time_limit;    // microseconds; 0: none
    uint32_t start;
    uint32_t sent, broadcasts_sent;
    uint32_t received, broadcasts_received, requests_received;
};

// The handlers only note what happened; the main flow acts on it, so that
// nothing runs in the middle of a printf.  A byte in the pipe wakes the wait.
volatile sig_atomic_t alarm_fired, interrupted;
int wake_fd = -1;

void note_signal(int signal_number) {
    int saved = errno;
    if (signal_number == SIGALRM)
        alarm_fired = 1;
    else
        interrupted = 1;
    ssize_t ignored = write(wake_fd, "", 1);
    (void)ignored;
    errno = saved;
}

uint32_t clock_low32() { return static_cast<uint32_t>(current_time_us()); }

// Prints the summary and ends the run; status -1 means the run's own verdict.
[[noreturn]] void arping_finish(const arping_state& s, int status = -1) {
    if (!(s.options & opt_q))
        printf("Sent %u probe(s) (%u broadcast(s))\n"
               "Received %u repl%s (%u request(s), %u broadcast(s))\n",
               s.sent, s.broadcasts_sent, s.received, s.received == 1 ? "y" : "ies",
               s.requests_received, s.broadcasts_received);
    if (status < 0) {
        if (s.options & opt_D)
            status = s.received ? 1 : 0;   // a reply: the address is in use
        else if (s.options & opt_U)
            status = 0;
        else
            status = s.received ? 0 : 1;
    }
    flush_stdout_and_exit(status);
}

// Sends at most one probe (none when the last lies no more than 500 ms
// back) and arms the next alarm a second later.
void send_arp_probe(arping_state& s) {
    uint32_t now = clock_low32();
    if (s.start == 0) s.start = now;
    if (s.count == 0 || (s.time_limit && now - s.start > s.time_limit)) arping_finish(s);
    if (s.count > 0) --s.count;
    if (s.last_send == 0 || now - s.last_send > 500000) {
        unsigned char frame[arp_payload_room];
        bool reply = s.options & opt_A;
        size_t length = build_arp_payload(frame, reply ? ARPOP_REPLY : ARPOP_REQUEST,
                                          s.own.sll_addr, s.own.sll_halen, s.source,
                                          reply ? s.own.sll_addr : s.destination.sll_addr,
                                          s.target);
        ssize_t n = sendto(s.fd, frame, length, 0,
                           reinterpret_cast<const struct sockaddr*>(&s.destination),
                           sizeof s.destination);
        // A failed send is neither counted nor reported.
        if (n == static_cast<ssize_t>(length)) {
            s.last_send = clock_low32();
            ++s.sent;
            if (!s.unicast_mode) ++s.broadcasts_sent;
        }
        if (s.count == 0 && (s.options & opt_U)) arping_finish(s);
    }
    alarm(1);
}

void print_reply_line(const arping_state& s, const arp_payload_view& v, uint8_t packet_type) {
    printf("%scast re%s from %s", packet_type == PACKET_HOST ? "Uni" : "Broad",
           v.operation == ARPOP_REPLY ? "ply" : "quest", inet_ntoa(v.sender_address));
    printf(" [%s]", ether_ntoa(reinterpret_cast<const struct ether_addr*>(v.sender_hardware)));
    bool named_target = false;
    if (v.target_address.s_addr != s.source.s_addr) {
        printf("for %s ", inet_ntoa(v.target_address));
        named_target = true;
    }
    if (memcmp(v.target_hardware, s.own.sll_addr, s.own.sll_halen) != 0) {
        if (!named_target) printf("for ");
        printf("[%s]", ether_ntoa(reinterpret_cast<const struct ether_addr*>(v.target_hardware)));
    }
    if (s.last_send) {
        uint32_t elapsed = clock_low32() - s.last_send;
        printf(" %u.%03ums\n", elapsed / 1000, elapsed % 1000);
    } else {
        printf(" UNSOLICITED?\n");
    }
    fflush(stdout);
}

// The frame checks, reading only the bytes that were received.
bool acceptable_frame(const arping_state& s, const unsigned char* frame, size_t length,
                      const struct sockaddr_ll& from, arp_payload_view* v) {
    if (from.sll_pkttype != PACKET_HOST && from.sll_pkttype != PACKET_BROADCAST &&
        from.sll_pkttype != PACKET_MULTICAST)
        return false;
    if (!read_arp_payload(frame, length, v)) return false;
    if (v->operation != ARPOP_REQUEST && v->operation != ARPOP_REPLY) return false;
    if (v->hardware_type != from.sll_hatype &&
        !(from.sll_hatype == ARPHRD_FDDI && v->hardware_type == ARPHRD_ETHER))
        return false;
    return v->protocol == 0x0800 && v->hardware_length == s.own.sll_halen;
}

void handle_frame(arping_state& s, const unsigned char* frame, size_t length,
                  const struct sockaddr_ll& from) {
    arp_payload_view v;
    if (!acceptable_frame(s, frame, length, from, &v)) return;
    if (v.sender_address.s_addr != s.target.s_addr) return;
    const unsigned char* own = s.own.sll_addr;
    size_t hlen = s.own.sll_halen;
    if (s.options & opt_D) {
        if (memcmp(v.sender_hardware, own, hlen) == 0) return;   // our own probe
        if (s.source.s_addr && v.target_address.s_addr != s.source.s_addr) return;
    } else {
        if (v.target_address.s_addr != s.source.s_addr) return;
        if (memcmp(v.target_hardware, own, hlen) != 0) return;
    }
    if (!(s.options & opt_q)) print_reply_line(s, v, from.sll_pkttype);
    ++s.received;
    if (from.sll_pkttype != PACKET_HOST) ++s.broadcasts_received;
    if (v.operation == ARPOP_REQUEST) ++s.requests_received;
    if (s.options & opt_f) arping_finish(s);
    if (!(s.options & opt_b)) {
        // Later probes go to the station that answered.
        memcpy(s.destination.sll_addr, v.sender_hardware, hlen);
        s.unicast_mode = true;
    }
}

// Checks the source given with -s, or finds the one the route to the
// target would use, through a datagram socket bound to the interface.
void settle_source(arping_state& s, const char* interface) {
    unique_fd probe(checked_socket(AF_INET, SOCK_DGRAM, 0));
    if (setsockopt(probe.get(), SOL_SOCKET, SO_BINDTODEVICE, interface, strlen(interface) + 1) < 0)
        warn_errno("cannot bind to device %s", interface);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (s.source.s_addr) {
        address.sin_addr = s.source;
        checked_bind(probe.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        return;
    }
    int on = 1;
    if (setsockopt(probe.get(), SOL_SOCKET, SO_DONTROUTE, &on, sizeof on) < 0)
        warn_errno("setsockopt(SO_DONTROUTE)");
    address.sin_addr = s.target;
    address.sin_port = htons(1025);
    connect_or_die(probe.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    if (getsockname(probe.get(), reinterpret_cast<struct sockaddr*>(&local), &length) < 0)
        fatal_errno("getsockname");
    if (local.ss_family != AF_INET) fatal_message("no IP address configured");
    s.source = reinterpret_cast<struct sockaddr_in*>(&local)->sin_addr;
}

// SIGINT and SIGALRM only set their flags and write a byte into a pipe
// whose read end (returned) the main flow waits on.
int install_signal_notes() {
    int pipe_fds[2];
    checked_pipe(pipe_fds);
    for (int fd : pipe_fds) fcntl(fd, F_SETFL, O_NONBLOCK);
    wake_fd = pipe_fds[1];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);
    return pipe_fds[0];
}

[[noreturn]] void receive_loop(arping_state& s, int wake_read) {
    unsigned char frame[4096];
    for (;;) {
        struct pollfd fds[2] = {{s.fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
        // A wait that keeps failing must not turn into a stream of probes:
        // the run ends with the wait's error (already reported).
        if (poll_retry(fds, 2, -1) < 0) arping_finish(s, 2);
        if (fds[1].revents) {
            char drained[16];
            while (read(wake_read, drained, sizeof drained) > 0) {
            }
        }
        if (interrupted) arping_finish(s);
        if (alarm_fired) {
            alarm_fired = 0;
            send_arp_probe(s);
        }
        if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
        struct sockaddr_ll from;
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(s.fd, frame, sizeof frame, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) warn_errno("recvfrom");
            continue;
        }
        handle_frame(s, frame, static_cast<size_t>(n), from);
    }
}

}  // namespace

int arping_main(int, char** argv) {
    static arping_state s;
    s.fd = checked_socket(AF_PACKET, SOCK_DGRAM, 0);
    s.count = -1;
    const char *count_text = nullptr, *timeout_text = nullptr, *source_text = nullptr;
    const char* interface = "eth0";
    s.options = parse_command_options(argv, arping_option_string, arping_rules, &count_text,
                                      &timeout_text, &interface, &source_text);
    if (s.options & opt_c) s.count = parse_nonneg_int(count_text);
    if (s.options & opt_w)
        s.time_limit = parse_decimal_range(timeout_text, 0, 1073) * 1000000 + 500000;

    failure_status_scope failure(2);   // from here on every failure ends with 2
    bool detecting = s.options & opt_D;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    copy_text_bounded(request.ifr_name, interface, IFNAMSIZ);
    ioctl_or_fail_fmt(s.fd, SIOCGIFINDEX, &request, "interface %s not found", interface);
    int index = request.ifr_ifindex;
    checked_ioctl(s.fd, SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
    if (!(request.ifr_flags & IFF_UP)) fatal_message("interface %s is down", interface);
    if (request.ifr_flags & (IFF_NOARP | IFF_LOOPBACK)) {
        warn_message("interface %s is not ARPable", interface);
        return detecting ? 0 : 2;
    }

    const char* target_text = argv[optind];
    socket_address* target = resolve_host(target_text, 0);
    s.target = target->u.sin.sin_addr;
    free(target);
    if ((s.options & opt_s) && !inet_aton(source_text, &s.source))
        fatal_message("invalid source address %s", source_text);
    if ((s.options & opt_U) && !detecting && !s.source.s_addr) s.source = s.target;
    if (!detecting || s.source.s_addr) settle_source(s, interface);

    s.own.sll_family = AF_PACKET;
    s.own.sll_protocol = htons(ETH_P_ARP);
    s.own.sll_ifindex = index;
    checked_bind(s.fd, reinterpret_cast<struct sockaddr*>(&s.own), sizeof s.own);
    socklen_t length = sizeof s.own;
    if (getsockname(s.fd, reinterpret_cast<struct sockaddr*>(&s.own), &length) < 0)
        fatal_errno("getsockname");
    if (s.own.sll_halen == 0) {
        warn_message("interface %s is not ARPable (no ll address)", interface);
        return detecting ? 0 : 2;
    }
    s.destination = s.own;
    memset(s.destination.sll_addr, 0xFF, s.own.sll_halen);

    if (!(s.options & opt_q)) {
        printf("ARPING to %s", inet_ntoa(s.target));
        printf(" from %s via %s\n", inet_ntoa(s.source), interface);
    }

    int wake_read = install_signal_notes();
    send_arp_probe(s);
    receive_loop(s, wake_read);
}
