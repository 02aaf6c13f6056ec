// mcast: joins an IPv4 multicast group on a UDP port and waits for probe
// datagrams; in probe mode (-z) a valid probe leaves the marker file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "archive/crc32.h"
#include "core/applets.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/sockaddr.h"

namespace {

constexpr const char probe_marker_file[] = "/var/bootloadermcast";
constexpr int default_port = 37123;
constexpr size_t probe_header_size = 62;
constexpr size_t datagram_limit = 2048;
constexpr int datagrams_counted = 4;
constexpr int status_no_answer = 241;
constexpr int status_other = 243;

enum receive_mode { mode_drop = 0, mode_download = 1, mode_probe = 2 };

constexpr char mcast_option_string[] = "gsdu:p:r:l:P:B:A:b:e:m:zf:t:";
constexpr auto opt_g = option_bit(mcast_option_string, 'g');
constexpr auto opt_d = option_bit(mcast_option_string, 'd');
constexpr auto opt_l = option_bit(mcast_option_string, 'l');
constexpr auto opt_P = option_bit(mcast_option_string, 'P');
constexpr auto opt_B = option_bit(mcast_option_string, 'B');
constexpr auto opt_z = option_bit(mcast_option_string, 'z');
constexpr auto opt_f = option_bit(mcast_option_string, 'f');
constexpr auto opt_t = option_bit(mcast_option_string, 't');

uint32_t little_endian_word(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytewise CRC-32 with an all-ones start and a final inversion, so an empty payload gives 0. The
// table is fetched on the first call and kept for later ones.
uint32_t payload_crc(const unsigned char* data, size_t length) {
    static uint32_t* table;
    if (!table) table = crc32_table(false);
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// `length` is the datagram's real size, which may exceed what was kept.
bool valid_probe(const unsigned char* datagram, size_t length) {
    // The upper bound keeps the checksum inside the buffer: a 3000-byte datagram is reported with
    // its full size although only 2048 bytes of it were stored.
    if (length < probe_header_size || length > datagram_limit) return false;
    // Only the low 13 bits of the first word give the payload size, and together with the header
    // they must account for the whole datagram: a payload of 100 needs exactly 162 bytes.
    size_t payload = little_endian_word(datagram) & 0x1FFF;
    if (length != probe_header_size + payload) return false;
    return payload_crc(datagram + probe_header_size, payload) == little_endian_word(datagram + 8);
}

// The marker is a fresh empty file of our own, never one reached through a
// link someone left at the path.
void create_marker() {
    unlink(probe_marker_file);
    int fd = open(probe_marker_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        warn_errno("can't open '%s'", probe_marker_file);
        return;
    }
    close(fd);
}

// Waits until a valid probe, the fourth counted datagram, a timeout or a poll error ends the loop,
// then closes fd. A valid probe returns status_other just as four rejected datagrams do, so the
// marker file, not the status, tells them apart.
int probe_receive(int fd, receive_mode mode, int wait) {
    int status = status_other;
    int seconds = wait < 1 ? 5 : wait;
    int left = datagrams_counted;
    unsigned char datagram[datagram_limit];
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        int ready = poll(&readable, 1, seconds * 1000);
        if (ready < 0) {
            status = status_no_answer;
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (mode != mode_drop) {
                status = status_no_answer;
                break;
            }
            // In mode_drop a wait set by the caller ends at the first silent interval, while the
            // default 5 seconds just start over: without -t the loop can run until four datagrams
            // have arrived.
            if (wait > 0) break;
            continue;
        }
        // MSG_TRUNC makes recv return the datagram's full size even when the buffer cut it short,
        // which valid_probe relies on to refuse oversized ones.
        ssize_t got = recv(fd, datagram, sizeof datagram, MSG_TRUNC);
        // Empty datagrams and receive errors do not use up one of the four.
        if (got <= 0) continue;
        status = status_other;
        if (mode == mode_probe && valid_probe(datagram, got)) {
            create_marker();
            break;
        }
        if (--left == 0) break;
    }
    close(fd);
    return status;
}

[[noreturn]] void join_failed(const char* interface_text) {
    fatal_errno("Join mcast group failed: %s!", interface_text ? interface_text : "0.0.0.0");
}

}  // namespace

int mcast_main(int, char** argv) {
    exit_code_on_failure = status_other;
    char *user, *password, *remote, *local, *port_text, *interface_text = nullptr, *resolved;
    char *start, *length, *max_size, *delay_text, *wait_text;
    uint32_t opts = parse_command_options(argv, mcast_option_string, nullptr, &user, &password,
                                          &remote, &local, &port_text, &interface_text, &resolved,
                                          &start, &length, &max_size, &delay_text, &wait_text);
    receive_mode mode = mode_drop;
    if (opts & opt_g) {
        mode = mode_download;
    } else if (opts & opt_z) {
        // Done before the fork and the socket work, so a marker found later comes from this run.
        // With both -g and -z given, -g wins and the marker is left alone.
        unlink(probe_marker_file);
        mode = mode_probe;
    }
    const char* group_text = argv[optind];
    if ((mode != mode_probe && !(opts & opt_l)) || !group_text) print_usage_and_fail();
    if (!(opts & opt_B)) interface_text = nullptr;

    if (opts & opt_d) {
        // The parent returns 0 at once, so a failed join or a timeout in the child never shows in
        // the status the caller sees.
        pid_t pid = fork();
        if (pid < 0) return status_other;
        if (pid > 0) return 0;
        if (setsid() < 0) return status_other;
    }
    int delay = (opts & opt_f) ? atoi(delay_text) : 0;
    if (delay > 0) sleep(delay);

    int port = (opts & opt_P) ? parse_u16(port_text) : default_port;
    in_addr group, interface = {htonl(INADDR_ANY)};
    // The socket takes only datagrams sent to the group: unicast to the
    // port never reaches it.
    if (inet_aton(group_text, &group) == 0 || !IN_MULTICAST(ntohl(group.s_addr))) {
        // inet_aton does not set errno, yet join_failed reports through it.
        errno = EINVAL;
        join_failed(interface_text);
    }
    if (interface_text && inet_aton(interface_text, &interface) == 0) {
        errno = EINVAL;
        join_failed(interface_text);
    }
    int fd = bound_udp_socket(group_text, port);
    set_reuse_address_option(fd);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    ip_mreq membership = {group, interface};
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        join_failed(interface_text);

    // Zero, from a missing -t or from text without a number, selects the default wait in
    // probe_receive.
    int wait = (opts & opt_t) ? atoi(wait_text) : 0;
    return probe_receive(fd, mode, wait);
}
