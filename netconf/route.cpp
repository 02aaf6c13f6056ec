// route: shows the kernel's IPv4 routing table, or adds or deletes a route.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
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
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/sockaddr.h"
#include "netconf/kernel.h"
#include "netconf/routes.h"

namespace {

// Shows the routing table when no command words remain after the options; otherwise builds one
// rtentry from them and sends it to the kernel. route_main first disguises -net and -host so that
// option parsing leaves them alone, and change_route then consumes the words from left to right
// with match_route_keyword. The order is command, optional target type, target, then options in
// any order. Netmask checks wait until all words are read, since they depend on the final flags.
// change_route does not return.
constexpr char route_option_string[] = "A:ne";
constexpr auto opt_A = option_bit(route_option_string, 'A');
constexpr auto opt_n = option_bit(route_option_string, 'n');
constexpr auto opt_e = option_bit(route_option_string, 'e');

struct route_keyword {
    const char* word;
    uint8_t value;
};

// Values with bit 0x10 take an argument; values with bit 0x20 are route
// flags selected by their low two bits.
enum : uint8_t {
    command_add = 1,
    command_delete = 2,
    target_network = 1,
    target_host = 2,
    takes_argument = 0x10,
    option_metric = 0x10,
    option_netmask = 0x11,
    option_gateway = 0x12,
    option_mss = 0x13,
    option_window = 0x14,
    option_irtt = 0x15,
    option_device = 0x16,
    route_flag_word = 0x20,
};

// The empty last entry has a null word, which ends the search; each keyword table needs one.
const route_keyword command_words[] = {
    {"add", command_add}, {"del", command_delete}, {"delete", command_delete}, {}};
// The "#" spellings match what route_main writes over the leading dash.
const route_keyword target_words[] = {{"#net", target_network}, {"#host", target_host}, {}};
const route_keyword option_words[] = {
    {"metric", option_metric}, {"netmask", option_netmask}, {"gw", option_gateway},
    {"gateway", option_gateway}, {"mss", option_mss},       {"window", option_window},
    {"irtt", option_irtt},     {"dev", option_device},      {"device", option_device},
    {"reject", 0x20},          {"mod", 0x21},               {"dyn", 0x22},
    {"reinstate", 0x23},       {}};
// Indexed by the low two bits of a flag keyword's value: "mod" is 0x21, so it selects entry 1,
// RTF_MODIFIED. The order must agree with option_words.
const unsigned short flag_words[] = {RTF_REJECT, RTF_MODIFIED, RTF_DYNAMIC, RTF_REINSTATE};

// Matches the word at *position; advances past it and its argument.
uint8_t match_route_keyword(const route_keyword* table, char*** position, char** argument) {
    char** p = *position;
    if (!*p) return 0;
    for (; table->word; ++table) {
        if (strcmp(table->word, *p) != 0) continue;
        ++p;
        if (table->value & takes_argument) {
            if (!*p) print_usage_and_fail();
            *argument = *p++;
        }
        *position = p;
        return table->value;
    }
    // Without a match the position is left unchanged, so the caller can read the same word as
    // something else, such as a target or a device name.
    return 0;
}

struct sockaddr_in* ipv4_of(struct sockaddr* address) {
    return reinterpret_cast<struct sockaddr_in*>(address);
}

// A negative result ends the program. A result of 1 is passed on, which callers take as the
// default destination or as a gateway that is a network.
int resolve_or_die(const char* text, struct sockaddr* out) {
    int rc = resolve_route_address(text, ipv4_of(out));
    if (rc < 0) fatal_message("resolving %s", text);
    return rc;
}

// Expects host order. For 0xFFFFFF00 the inverse is 0xFF, and 0xFF & 0x100 is 0. For 0xFF00FF00
// the inverse is 0x00FF00FF, and adding 1 leaves common bits, so the mask is refused.
bool contiguous_from_top(uint32_t mask) {
    uint32_t inverted = ~mask;   // 0...01...1 for a proper mask
    return (inverted & (inverted + 1)) == 0;
}

[[noreturn]] void change_route(char** args) {
    char* argument = nullptr;
    uint8_t command = match_route_keyword(command_words, &args, &argument);
    if (!command || !*args) print_usage_and_fail();
    uint8_t target_type = match_route_keyword(target_words, &args, &argument);
    if (!*args) print_usage_and_fail();
    char* target = *args++;

    struct rtentry route;
    memset(&route, 0, sizeof route);
    uint32_t netmask = 0;   // network order
    bool full_prefix = false;
    if (char* slash = strchr(target, '/')) {
        // The range test below also keeps the shift under 32, as shifting a 32-bit value by 32 is
        // undefined. A length of 24 shifts by 8 and gives 255.255.255.0.
        uint32_t length = parse_decimal_range(slash + 1, 0, 32);
        // 0 and 32 set no netmask here; a host route gets its full mask below.
        if (length > 0 && length < 32) netmask = htonl(0xFFFFFFFFu << (32 - length));
        full_prefix = length == 32;
        *slash = '\0';
    }
    bool is_default = resolve_or_die(target, &route.rt_dst) == 1;
    unsigned flags = RTF_UP;
    // An explicit -net or -host decides. Without one, any target that did not resolve as the
    // default is taken as a host.
    if (target_type ? target_type == target_host : !is_default) flags |= RTF_HOST;

    // Recorded before the options are read, so a later "netmask" word is refused when the prefix
    // already supplied a mask.
    bool netmask_from_prefix = netmask != 0;
    bool gateway_given = false;
    char* device = nullptr;
    while (*args) {
        uint8_t option = match_route_keyword(option_words, &args, &argument);
        if (option & route_flag_word) {
            flags |= flag_words[option & 3];
        } else if (option == option_metric) {
            // The kernel expects the metric plus one, with 0 meaning none given: metric 5 is
            // stored as 6.
            route.rt_metric = (short)(parse_unsigned(argument) + 1);
        } else if (option == option_netmask) {
            if (netmask_from_prefix) print_usage_and_fail();
            struct sockaddr mask;
            memset(&mask, 0, sizeof mask);
            resolve_or_die(argument, &mask);
            netmask = ipv4_of(&mask)->sin_addr.s_addr;
        } else if (option == option_gateway) {
            if (gateway_given) print_usage_and_fail();
            if (resolve_or_die(argument, &route.rt_gateway) == 1)
                fatal_message("gateway %s is a NETWORK", argument);
            gateway_given = true;
            flags |= RTF_GATEWAY;
        } else if (option == option_mss) {
            flags |= RTF_MSS;
            route.rt_mss = parse_decimal_range(argument, 64, 32768);
        } else if (option == option_window) {
            flags |= RTF_WINDOW;
            route.rt_window = parse_decimal_range(argument, 128, 2147483647);
        } else if (option == option_irtt) {
            flags |= RTF_IRTT;
            // The argument counts hundredths of a second, so at 100 ticks per second the factor is
            // 1.
            long ticks = sysconf(_SC_CLK_TCK) / 100;
            route.rt_irtt = (unsigned short)(parse_unsigned(argument) * ticks);
        } else {
            // "dev NAME", or a last word that is no keyword at all.
            if (option != option_device) {
                if (args[1]) print_usage_and_fail();
                argument = *args++;
            }
            if (device) print_usage_and_fail();
            device = argument;
        }
    }
    if ((flags & RTF_REJECT) && !device) device = const_cast<char*>("lo");

    if (netmask) {
        if (flags & RTF_HOST) fatal_message("netmask %.8x and host route conflict", ntohl(netmask));
        if (!contiguous_from_top(ntohl(netmask))) {
            struct in_addr mask = {netmask};
            fatal_message("bogus netmask %s", inet_ntoa(mask));
        }
        if (ipv4_of(&route.rt_dst)->sin_addr.s_addr & ~netmask)
            fatal_message("netmask and route address conflict");
    }
    // A network of prefix length 32 and no netmask of its own needs the full
    // mask too, or the kernel refuses a destination with bits outside the
    // empty one.
    if (flags & RTF_HOST || (full_prefix && !netmask)) netmask = 0xFFFFFFFFu;

    struct sockaddr_in* mask = ipv4_of(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = netmask;
    ipv4_of(&route.rt_gateway)->sin_family = AF_INET;
    route.rt_flags = (unsigned short)flags;
    route.rt_dev = device;

    const char* request_name = command == command_add ? "SIOCADDRT" : "SIOCDELRT";
    if (device && strlen(device) >= IFNAMSIZ) {
        // The kernel would cut the name, perhaps to that of another device.
        errno = ENODEV;
        fatal_errno("%s", request_name);
    }
    // The socket carries no traffic; it merely gives the ioctl a descriptor to act on.
    int fd = checked_socket(AF_INET, SOCK_DGRAM, 0);
    kernel_request_or_die(fd, command == command_add ? SIOCADDRT : SIOCDELRT, &route,
                          request_name);
    close(fd);
    exit(0);
}

}  // namespace

int route_main(int, char** argv) {
    // Must run before option parsing, which would read "-net" as the separate options n, e and t.
    // It overwrites the dash in the argument itself, giving "#net".
    for (char** p = argv + 1; *p; ++p)
        if (strcmp(*p, "-net") == 0 || strcmp(*p, "-host") == 0) **p = '#';
    const char* family = nullptr;
    uint32_t options = parse_command_options(argv, route_option_string, nullptr, &family);
    // family stays null without -A, so the option bit has to be tested before strcmp.
    if ((options & opt_A) && strcmp(family, "inet") != 0) print_usage_and_fail();
    char** args = argv + optind;
    if (!*args) {
        show_routes(options & opt_n, options & opt_e);
        flush_stdout_and_exit(0);
    }
    change_route(args);
}
