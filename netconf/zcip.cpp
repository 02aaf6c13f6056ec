// zcip: claims and defends an IPv4 link-local address on one Ethernet
// interface with ARP probes and announcements; an event script configures
// the interface at each step.
#include "netconf/zcip.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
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
#include "core/option_bits.h"
#include "core/options.h"
#include "core/process.h"
#include "core/text.h"
#include "netconf/arp_payload.h"

namespace {

// Claims an address with a state machine driven by one packet socket. zcip_main prepares the
// socket, the script and the first candidate, then zcip_loop waits for a frame or for wait_ms to
// pass. on_timeout moves the claim forward through probes, announcements and the config script;
// on_frame moves it back when another host uses the address. Both work on one zcip_state, whose
// wait_ms decides the next wait. The random generator must be seeded before the first draw.
constexpr char zcip_option_string[] = "fqr:v";
constexpr auto opt_f = option_bit(zcip_option_string, 'f');
constexpr auto opt_q = option_bit(zcip_option_string, 'q');
constexpr auto opt_r = option_bit(zcip_option_string, 'r');
// Exactly two operands; -v is counted and implies -f.
constexpr char zcip_rules[] = "=2:vv:vf";

constexpr int packet_fd = 3;
constexpr int probe_count_limit = 3;
constexpr int announce_count_limit = 2;   // further announcements after the first
constexpr int conflicts_before_rate_limit = 10;
constexpr int rate_limit_wait_ms = 60000;
constexpr int announce_wait_ms = 2000;
constexpr int defend_wait_ms = 10000;

enum class zcip_phase { probing, rate_limited, announcing, monitoring, defending };

// The single instance is static and starts as zeros, which gives a random first wait, empty
// counters and the null that ends script.
struct zcip_state {
    const char* interface;
    struct sockaddr interface_address;   // the name in sa_data, for bind and sendto
    unsigned char own[ETH_ALEN];
    struct in_addr candidate;
    zcip_phase phase;
    int wait_ms;                         // -1: no limit; 0: draw a fresh one
    int probe_count, announce_count, conflict_count;
    // True from the config script until deconfig, so that an interface going down runs deconfig
    // only when there is something to undo.
    bool configured;
    char* script[3];
};

// Builds the frame by hand: broadcast destination in bytes 0 to 5, own address in 6 to 11, type in
// 12 and 13, then the ARP payload. A SOCK_PACKET socket is told the interface by name, so
// interface_address goes with each send.
void send_arp_request(const zcip_state& z, struct in_addr sender, const unsigned char* target_hw,
                      struct in_addr target) {
    unsigned char frame[zcip_frame_length];
    memset(frame, 0, sizeof frame);
    memset(frame, 0xFF, ETH_ALEN);
    memcpy(frame + ETH_ALEN, z.own, ETH_ALEN);
    frame[12] = ETH_P_ARP >> 8;
    frame[13] = ETH_P_ARP & 0xFF;
    build_arp_payload(frame + ETH_HLEN, ARPOP_REQUEST, z.own, ETH_ALEN, sender, target_hw, target);
    checked_sendto(packet_fd, frame, sizeof frame, &z.interface_address,
                   sizeof z.interface_address);
}

void send_probe(const zcip_state& z) {
    static const unsigned char nobody[ETH_ALEN] = {};
    send_arp_request(z, in_addr{0}, nobody, z.candidate);
}

// Naming the candidate as both sender and target lets listeners refresh old cache entries with
// this hardware address.
void send_announcement(const zcip_state& z) {
    send_arp_request(z, z.candidate, z.own, z.candidate);
}

// Runs the script with the action word, the address in "ip" when given.
int run_event_script(zcip_state& z, const char* action, const struct in_addr* address) {
    z.script[1] = const_cast<char*>(action);
    if (address) {
        const char* dotted = inet_ntoa(*address);
        checked_setenv("ip", dotted);
        info_message("%s %s %s", action, z.interface, dotted);
    } else {
        info_message("%s %s", action, z.interface);
    }
    pid_t pid = spawn_program(z.script);
    int code = pid < 0 ? -1 : wait_for_exit_code(pid);
    if (code < 0) {
        warn_errno("%s %s", action, z.interface);
        return -errno;
    }
    if (code != 0)
        warn_message("script %s %s failed, exitcode=%d", z.script[0], action, code);
    return code;
}

// conflict_count is left alone, since on_frame counts conflicts across restarts; the caller sets
// the phase. The zero wait puts a random delay before the next probe.
void restart(zcip_state& z) {
    pick_link_local_address(&z.candidate);
    z.wait_ms = 0;
    z.probe_count = 0;
    z.announce_count = 0;
}

// Returns an exit status when the run ends, -1 to go on.
int on_timeout(zcip_state& z, bool quit_after_config) {
    switch (z.phase) {
    case zcip_phase::probing:
        // Three timeouts send probes, each followed by 1000 to 1999 ms; the fourth finds
        // probe_count at 3 and falls through to the first announcement.
        if (z.probe_count < probe_count_limit) {
            ++z.probe_count;
            send_probe(z);
            z.wait_ms = 1000 + rand() % 1000;
            break;
        }
        [[fallthrough]];
    case zcip_phase::rate_limited:
        z.phase = zcip_phase::announcing;
        z.announce_count = 0;
        send_announcement(z);
        z.wait_ms = announce_wait_ms;
        break;
    case zcip_phase::announcing:
        // Two more announcements follow at 2-second steps, so the config script runs about 6
        // seconds after the first one.
        if (z.announce_count < announce_count_limit) {
            ++z.announce_count;
            send_announcement(z);
            z.wait_ms = announce_wait_ms;
            break;
        }
        run_event_script(z, "config", &z.candidate);   // its status is not ours
        if (quit_after_config) return 0;
        z.configured = true;
        z.phase = zcip_phase::monitoring;
        // Reaching this point clears the conflict history, so earlier conflicts do not bring on
        // the rate limit later.
        z.conflict_count = 0;
        z.wait_ms = -1;
        break;
    case zcip_phase::defending:
        z.phase = zcip_phase::monitoring;
        z.conflict_count = 0;
        z.wait_ms = -1;
        break;
    case zcip_phase::monitoring: break;   // waits without limit
    }
    return -1;
}

void on_frame(zcip_state& z, const unsigned char* frame) {
    // Offsets count from the Ethernet header: the ARP payload starts at 14, which puts the
    // operation at 20, the sender addresses at 22 and 28 and the target addresses at 32 and 38.
    uint16_t ether_type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    uint16_t operation = static_cast<uint16_t>(frame[20] << 8 | frame[21]);
    if (ether_type != ETH_P_ARP || (operation != ARPOP_REQUEST && operation != ARPOP_REPLY))
        return;
    const unsigned char* sender_hw = frame + 22;
    const unsigned char* target_hw = frame + 32;
    // Another station uses the candidate as its own address; frames with this interface's hardware
    // address do not count. s_addr is in network order, so it compares byte for byte with the
    // frame.
    bool source_conflict = memcmp(frame + 28, &z.candidate, 4) == 0 &&
                           memcmp(sender_hw, z.own, ETH_ALEN) != 0;
    // Another host probing for the same address.
    bool target_conflict = operation == ARPOP_REQUEST && memcmp(frame + 38, &z.candidate, 4) == 0 &&
                           memcmp(target_hw, z.own, ETH_ALEN) != 0;
    switch (z.phase) {
    case zcip_phase::probing:
    case zcip_phase::announcing:
        if (!source_conflict && !target_conflict) break;
        ++z.conflict_count;
        restart(z);
        // The tenth conflict brings a 60-second wait. This has to follow restart, which sets
        // wait_ms to 0.
        if (z.conflict_count >= conflicts_before_rate_limit) {
            z.phase = zcip_phase::rate_limited;
            z.wait_ms = rate_limit_wait_ms;
        } else {
            z.phase = zcip_phase::probing;
        }
        break;
    case zcip_phase::rate_limited:
        z.phase = zcip_phase::probing;
        restart(z);
        break;
    case zcip_phase::monitoring:
        // One conflict is answered with an announcement; a second one within the next 10 seconds
        // gives the address up.
        if (!source_conflict) break;
        z.phase = zcip_phase::defending;
        z.wait_ms = defend_wait_ms;
        send_announcement(z);
        break;
    case zcip_phase::defending:
        if (!source_conflict) break;
        // Must run before restart, which overwrites the candidate that the script is told to
        // remove.
        run_event_script(z, "deconfig", &z.candidate);
        z.configured = false;
        z.phase = zcip_phase::probing;
        restart(z);
        break;
    }
}

// The time left of a wait that input cut short: never 0 unless it is over
// (0 draws a fresh random wait).
int time_left_ms(uint32_t start_us, int wait_ms) {
    // Unsigned arithmetic survives a wrap of the 32-bit clock, and the longest wait, 60000000 us,
    // fits the signed result. With 500 ms gone of 2000, left is 1500000 and the result is 1501.
    int32_t left = static_cast<int32_t>(start_us + static_cast<uint32_t>(wait_ms) * 1000 -
                                        static_cast<uint32_t>(current_time_us()));
    return left < 0 ? 0 : (left / 1000) | 1;
}

int zcip_loop(zcip_state& z, bool quit_after_config) {
    for (;;) {
        if (z.wait_ms == 0) z.wait_ms = rand() % 1000;
        uint32_t start_us = static_cast<uint32_t>(current_time_us());
        struct pollfd pfd = {packet_fd, POLLIN, 0};
        // A failed wait ends the run (poll_retry has said why).
        int ready = poll_retry(&pfd, 1, z.wait_ms);
        if (ready == 0) {
            int status = on_timeout(z, quit_after_config);
            if (status >= 0) return status;
            continue;
        }
        if (ready != 1) return 1;
        // Frames that change nothing must not stretch the wait, so it is shortened before the
        // frame is handled; a handler that changes the phase overwrites it. The unlimited -1 stays
        // as it is.
        if (z.wait_ms > 0) z.wait_ms = time_left_ms(start_us, z.wait_ms);
        if (!(pfd.revents & POLLIN)) {
            if (pfd.revents & POLLERR) {
                warn_message("iface %s is down", z.interface);
                if (z.configured) run_event_script(z, "deconfig", &z.candidate);
                return 1;
            }
            continue;
        }
        unsigned char frame[zcip_frame_length];
        // A packet socket drops what does not fit the buffer, so Ethernet padding after the 42
        // bytes is simply lost.
        ssize_t n = read_retry(packet_fd, frame, sizeof frame);
        if (n < 0) fatal_errno("read error");
        // A short frame would leave the last frame's bytes in its place.
        if (n < (ssize_t)sizeof frame) continue;
        on_frame(z, frame);
    }
}

}  // namespace

void pick_link_local_address(struct in_addr* out) {
    unsigned r;
    // Draws that are too large are repeated rather than reduced, which favours no address. The
    // largest one kept, 0xFDFF, gives 169.254.254.255.
    do r = rand() & 0xFFFF;
    while (r >= 0xFE00);
    out->s_addr = htonl(0xA9FE0100u + r);   // 169.254.1.0 and up
}

int zcip_main(int, char** argv) {
    const char* requested = nullptr;
    int verbosity = 0;
    uint32_t options =
        parse_command_options(argv, zcip_option_string, zcip_rules, &requested, &verbosity);
    move_fd(checked_socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_ARP)), packet_fd);
    set_close_on_exec(packet_fd);   // the event scripts get no packet socket
    bool foreground = options & opt_f;
    if (!foreground) {
        openlog(current_applet, 0, LOG_DAEMON);
        message_sinks |= sink_syslog;
    }

    static zcip_state z;
    if (options & opt_r) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&z.candidate);
        if (!inet_aton(requested, &z.candidate) || bytes[0] != 169 || bytes[1] != 254)
            fatal_message("invalid link address");
    }
    z.interface = argv[optind];
    z.script[0] = argv[optind + 1];
    checked_setenv("interface", z.interface);
    if (run_event_script(z, "init", nullptr) != 0) return 1;

    copy_text_bounded(z.interface_address.sa_data, z.interface, sizeof z.interface_address.sa_data);
    checked_bind(packet_fd, &z.interface_address, sizeof z.interface_address);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, z.interface, IFNAMSIZ);
    checked_ioctl(packet_fd, SIOCGIFHWADDR, &request, "SIOCGIFHWADDR");
    memcpy(z.own, request.ifr_hwaddr.sa_data, ETH_ALEN);
    // Hosts with different hardware addresses draw different candidates.
    srand((unsigned)z.own[2] << 24 | (unsigned)z.own[3] << 16 | (unsigned)z.own[4] << 8 | z.own[5]);
    if (!(options & opt_r)) pick_link_local_address(&z.candidate);
    if (!foreground) {
        checked_chdir("/");
        info_message("start, interface %s", z.interface);
    }
    z.phase = zcip_phase::probing;
    return zcip_loop(z, options & opt_q);
}
