// netstat: lists the IPv4 TCP, UDP and raw sockets and the UNIX sockets the
// kernel shows under /proc/net, or the routing table.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/sockaddr.h"
#include "netconf/kernel.h"
#include "netconf/netstat_lines.h"
#include "netconf/routes.h"

// Turns command options into one selection byte, then walks the chosen /proc tables line by line
// and prints the sockets that match. netstat_main fills a listing and passes it as the untyped
// context of for_each_proc_line, which hands each line to the internet or UNIX printer. The
// printers parse, filter by listening state, and format through small text helpers. The three
// internet protocols share one printer and differ by their internet_kind row, so the listing's
// kind must be set before each of those walks. With -r the routing table is shown instead and no
// socket table is read.
constexpr char netstat_option_string[] = "laentuwxrW";
constexpr auto opt_l = option_bit(netstat_option_string, 'l');
constexpr auto opt_a = option_bit(netstat_option_string, 'a');
constexpr auto opt_e = option_bit(netstat_option_string, 'e');
constexpr auto opt_n = option_bit(netstat_option_string, 'n');
constexpr auto opt_t = option_bit(netstat_option_string, 't');
constexpr auto opt_u = option_bit(netstat_option_string, 'u');
constexpr auto opt_w = option_bit(netstat_option_string, 'w');
constexpr auto opt_x = option_bit(netstat_option_string, 'x');
constexpr auto opt_r = option_bit(netstat_option_string, 'r');
constexpr auto opt_W = option_bit(netstat_option_string, 'W');

// The routine gets the walk's own buffer and may edit it in place, but must not keep the pointer:
// the next getline overwrites or moves it, and it is freed at the end. A file that cannot be
// opened produces a warning and a normal return, so the caller goes on to its next table.
void for_each_proc_line(const char* path, const char* family_name, proc_line_routine routine,
                        const void* context) {
    FILE* file = fopen(path, "r");
    if (!file) {
        if (errno == ENOENT)
            warn_message("no support for '%s' on this system", family_name);
        else
            warn_errno("%s", path);
        return;
    }
    char* line = nullptr;
    size_t room = 0;
    ssize_t length;
    for (int number = 0; (length = getline(&line, &room, file)) >= 0; ++number) {
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        routine(line, number, context);
    }
    free(line);
    fclose(file);
}

// The port is in host order and is swapped only for the service lookup. Port 0 reads as "*" even
// in numeric mode. The caller frees the result.
char* endpoint_text(const struct sockaddr_in* address, unsigned port, const char* protocol,
                    bool numeric) {
    socket_address record;
    memset(&record, 0, sizeof record);
    record.length = sizeof(struct sockaddr_in);
    record.u.sin = *address;
    char* host = numeric ? nullptr : address_host_name(&record);
    // A name that cannot be found, or does not fit, reads as the number.
    if (!host) host = address_numeric_host(&record);

    char port_text[16];
    const char* service = nullptr;
    if (port == 0) {
        service = "*";
    } else if (!numeric) {
        if (struct servent* entry = getservbyport(htons((uint16_t)port), protocol))
            service = entry->s_name;
    }
    if (!service) {
        snprintf(port_text, sizeof port_text, "%u", port);
        service = port_text;
    }
    // service may point into the database's static entry or into port_text, so it is copied into
    // the new string before either goes away. The host text is owned here and freed once copied.
    char* text = checked_format("%s:%s", host ? host : "*", service);
    free(host);
    return text;
}

namespace {

// Indexed by the kernel's TCP state number, so the order is fixed. A state field of 0A is read as
// 10 and gives "LISTEN"; 12 and above are past the end and become "UNKNOWN".
const char* const tcp_state_names[] = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

const char* tcp_state_text(unsigned state) {
    return state < std::size(tcp_state_names) ? tcp_state_names[state] : "UNKNOWN";
}

const char* udp_state_text(unsigned state) {
    if (state == 1) return "ESTABLISHED";
    if (state == 7) return "";   // bound, not connected
    return "UNKNOWN";
}

// The text lives in a static buffer that the next call overwrites, so it must be used at once.
// Twelve bytes hold the ten digits of the largest 32-bit value and the terminator.
const char* raw_state_text(unsigned state) {
    static char text[12];
    snprintf(text, sizeof text, "%u", state);
    return text;
}

struct internet_kind {
    const char* name;          // "tcp", also the service database's protocol
    const char* family_name;   // for the missing-file warning
    kernel_table table;
    uint8_t selection_bit;
    // Connectionless sockets have no listening state, so a missing peer address stands in for it
    // when filtering.
    bool listening_by_port;    // TCP: remote port 0; others: remote address 0
    const char* (*state_text)(unsigned state);
};

const internet_kind internet_kinds[] = {
    {"tcp", "AF INET (tcp)", table_tcp_sockets, selection_tcp, true, tcp_state_text},
    {"udp", "AF INET (udp)", table_udp_sockets, selection_udp, false, udp_state_text},
    {"raw", "AF INET (raw)", table_raw_sockets, selection_raw, false, raw_state_text},
};

struct listing {
    uint8_t selection;
    int address_width;
    const internet_kind* kind;
};

// Tests one bit of the selection, so a listing with both state bits set accepts either kind of
// socket.
bool selected(const listing& l, bool listening) {
    return l.selection & (listening ? selection_listening : selection_connected);
}

void print_internet_line(char* line, int number, const void* context) {
    if (number == 0) return;   // the header
    const auto& l = *static_cast<const listing*>(context);
    char local_text[65], remote_text[65], more[513];
    int slot, uid, timeouts;
    unsigned local_port, remote_port, state, timer_active;
    unsigned long send_queue, receive_queue, timer_length, retransmits;
    long inode;
    int n = sscanf(line,
                   "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %d %d %ld "
                   "%512s\n",
                   &slot, local_text, &local_port, remote_text, &remote_port, &state, &send_queue,
                   &receive_queue, &timer_active, &timer_length, &retransmits, &uid, &timeouts,
                   &inode, more);
    // Ten conversions reach through timer_length, which covers every value used below. The later
    // fields may be absent without the line being rejected.
    if (n < 10) {
        warn_message("warning, got bogus %s line", l.kind->name);
        return;
    }
    // An IPv4 address is eight hexadecimal digits; a longer field would not fit the 32-bit address
    // filled in below.
    if (strlen(local_text) >= 9) return;   // not an IPv4 socket

    // The kernel prints each address as a number in the machine's own order.
    struct sockaddr_in local, remote;
    memset(&local, 0, sizeof local);
    memset(&remote, 0, sizeof remote);
    local.sin_family = remote.sin_family = AF_INET;
    // Storing the parsed number unswapped restores the original byte order. On a little-endian
    // machine 0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    local.sin_addr.s_addr = (in_addr_t)strtoul(local_text, nullptr, 16);
    remote.sin_addr.s_addr = (in_addr_t)strtoul(remote_text, nullptr, 16);

    bool listening = l.kind->listening_by_port ? remote_port == 0 : remote.sin_addr.s_addr == 0;
    if (!selected(l, listening)) return;

    bool numeric = l.selection & selection_numeric;
    char* local_endpoint = endpoint_text(&local, local_port, l.kind->name, numeric);
    char* remote_endpoint = endpoint_text(&remote, remote_port, l.kind->name, numeric);
    printf("%s   %6ld %6ld %-*s %-*s %-12s\n", l.kind->name, (long)receive_queue,
           (long)send_queue, l.address_width, local_endpoint, l.address_width, remote_endpoint,
           l.kind->state_text(state));
    free(local_endpoint);
    free(remote_endpoint);
}

void print_unix_line(char* line, int number, const void* context) {
    if (number == 0 || !*line) return;
    const auto& l = *static_cast<const listing*>(context);
    void* address;
    unsigned long references, protocol, flags, inode;
    unsigned type, state;
    // %n stores an offset and is not counted in sscanf's result, so seven conversions are a
    // complete line. The -1 remains if scanning stops before it, and the path then falls back to
    // the empty string at the line's end.
    int path_at = -1;
    int n = sscanf(line, "%p: %lX %lX %lX %X %X %lu %n", &address, &references, &protocol, &flags,
                   &type, &state, &inode, &path_at);
    if (n < 7) {
        warn_message("got bogus unix line '%s'", line);
        return;
    }
    // With both state bits set the test is skipped. Otherwise a socket counts as listening only if
    // it is unconnected and has the accepting flag, so an unconnected datagram socket is listed
    // among the connected ones.
    if ((l.selection & selection_any_state) != selection_any_state) {
        bool listening = state == unix_state_unconnected && (flags & unix_flag_accepting);
        if (!selected(l, listening)) return;
    }
    char* path = path_at >= 0 ? line + path_at : line + strlen(line);
    // Any local user names a socket; the operator reads the listing.
    replace_unprintable(path);
    // The longest text, "[ ACC W N ]", takes 12 bytes with its terminator.
    char flags_text[16];
    unix_flags_text(flags, flags_text);
    printf("%-5s %-6ld %-11s %-10s %-13s %6lu %s\n", protocol ? "??" : "unix", (long)references,
           flags_text, unix_type_name(type), unix_state_name(state, flags), inode, path);
}

const char* qualifier(uint8_t selection) {
    if ((selection & selection_any_state) == selection_any_state)
        return "(servers and established)";
    return selection & selection_listening ? "(only servers)" : "(w/o servers)";
}

}  // namespace

const char* unix_type_name(unsigned type) {
    // The kernel writes the platform's own type numbers, which differ
    // between targets (stream and datagram swap places on MIPS).
    switch (type) {
    case SOCK_DGRAM: return "DGRAM";
    case SOCK_STREAM: return "STREAM";
    case SOCK_RAW: return "RAW";
    case SOCK_RDM: return "RDM";
    case SOCK_SEQPACKET: return "SEQPACKET";
    default: return "UNKNOWN";
    }
}

const char* unix_state_name(unsigned state, unsigned long flags) {
    switch (state) {
    case 0: return "FREE";
    // State 1 covers both listening and merely unconnected sockets, so the accepting flag decides,
    // as in print_unix_line's filter.
    case unix_state_unconnected: return flags & unix_flag_accepting ? "LISTENING" : "";
    case 2: return "CONNECTING";
    case 3: return "CONNECTED";
    case 4: return "DISCONNECTING";
    default: return "UNKNOWN";
    }
}

void unix_flags_text(unsigned long flags, char* text) {
    strcpy(text, "[ ");
    if (flags & unix_flag_accepting) strcat(text, "ACC ");
    if (flags & unix_flag_wait_data) strcat(text, "W ");
    if (flags & unix_flag_no_space) strcat(text, "N ");
    strcat(text, "]");
}

// Works in place and keeps the length. The unsigned casts matter where char is signed: bytes from
// 0x80 up would otherwise compare as negative.
void replace_unprintable(char* text) {
    for (; *text; ++text)
        if ((unsigned char)*text < 0x20 || (unsigned char)*text >= 0x7F) *text = '?';
}

// Starts from connected sockets of every kind. For -lt the value goes from 0xF1 to 0xF2 for -l,
// and then the kind bits shrink to TCP, giving 0x12.
uint8_t netstat_selection(uint32_t options) {
    uint8_t selection = selection_connected | selection_all_kinds;
    if (options & opt_l) selection = (selection & ~selection_connected) | selection_listening;
    // Applied after -l, which clears the connected bit; in this order -l and -a together list both
    // states.
    if (options & opt_a) selection |= selection_any_state;
    if (options & opt_n) selection |= selection_numeric;
    uint8_t kinds = 0;
    if (options & opt_t) kinds |= selection_tcp;
    if (options & opt_u) kinds |= selection_udp;
    if (options & opt_w) kinds |= selection_raw;
    if (options & opt_x) kinds |= selection_unix;
    // Naming any kind replaces the default set, and several named kinds add up.
    if (kinds) selection = (selection & ~selection_all_kinds) | kinds;
    return selection;
}

int netstat_main(int, char** argv) {
    uint32_t options = parse_command_options(argv, netstat_option_string, nullptr);
    // The width is a minimum for padding, so longer endpoints are printed whole and push the later
    // columns right. kind stays null until the internet loop sets it; the UNIX printer does not
    // read it.
    listing l = {netstat_selection(options), options & opt_W ? 51 : 23, nullptr};
    if (options & opt_r) {
        show_routes(l.selection & selection_numeric, !(options & opt_e));
        return 0;
    }
    // Without this, getservbyport could reopen the services database for every port looked up.
    if (!(l.selection & selection_numeric)) setservent(1);   // one open of the database
    if (l.selection & (selection_tcp | selection_udp | selection_raw)) {
        printf("Active Internet connections %s\nProto Recv-Q Send-Q %-*s %-*s State\n",
               qualifier(l.selection), l.address_width, "Local Address", l.address_width,
               "Foreign Address");
        for (const auto& kind : internet_kinds) {
            if (!(l.selection & kind.selection_bit)) continue;
            l.kind = &kind;
            for_each_proc_line(kernel_table_path(kind.table), kind.family_name,
                               print_internet_line, &l);
        }
    }
    if (l.selection & selection_unix) {
        printf("Active UNIX domain sockets %s\n"
               "Proto RefCnt Flags       Type       State         I-Node Path\n",
               qualifier(l.selection));
        for_each_proc_line(kernel_table_path(table_unix_sockets), "AF UNIX", print_unix_line, &l);
    }
    return 0;
}
