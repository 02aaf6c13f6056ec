// ifconfig: shows interfaces, or configures one with a list of keywords,
// each carried out at once by its own request, in command-line order.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/sockaddr.h"
#include "netconf/interfaces.h"
#include "netconf/kernel.h"

namespace {

// Turns a command line into interface requests, or passes it on for display when at most one word
// follows an optional -a. configure_interface walks the words, finds each in interface_keywords,
// and either flips flag bits through change_flags or lets fill_argument build a request for the
// kernel. A configuration object carries the socket, the request buffer and the address and
// netmask seen so far, so an earlier word can affect a later one. Nothing is rolled back: when a
// word is refused, the changes made by the words before it stay in force.
enum keyword_action : uint8_t {
    action_refused,     // that form is not allowed
    action_set_flags,
    action_clear_flags,
    action_argument,    // the request with the argument, then set the mask
};

enum keyword_argument : uint8_t {
    argument_number,
    argument_address,
    argument_hardware,
    argument_map_memory,
    argument_map_io,
    argument_map_irq,
};

// One row describes both forms of a keyword: plain is the action for "word", minus the action for
// "-word". The argument, request_name and request columns matter only where an action is
// action_argument.
struct interface_keyword {
    // The longest word, "pointopoint", takes 11 characters and the NUL, so it exactly fills the
    // array.
    char word[12];
    keyword_action plain;
    keyword_action minus;
    keyword_argument argument;
    // For the flag actions, the bits to set or clear. For action_argument, the bits to set once
    // the request is done, where 0 leaves the flags alone.
    uint16_t mask;
    char request_name[12];   // shown as "SIOC" + name
    unsigned long request;
};

// SIOCDEVPRIVATE starts the range of request numbers that each driver defines for itself, so these
// two have an effect only on drivers that implement them.
constexpr unsigned long keepalive_request = SIOCDEVPRIVATE;
constexpr unsigned long outfill_request = SIOCDEVPRIVATE + 2;
constexpr uint16_t up_and_running = IFF_UP | IFF_RUNNING;

// IFF_NOARP and IFF_NOTRAILERS are negative flags, so "arp" and "trailers" clear them and the
// minus forms set them. "up" sets two bits but "down" clears only IFF_UP.
const interface_keyword interface_keywords[] = {
    {"metric", action_argument, action_refused, argument_number, 0, "SIFMETRIC", SIOCSIFMETRIC},
    {"mtu", action_argument, action_refused, argument_number, 0, "SIFMTU", SIOCSIFMTU},
    {"txqueuelen", action_argument, action_refused, argument_number, 0, "SIFTXQLEN",
     SIOCSIFTXQLEN},
    {"dstaddr", action_argument, action_refused, argument_address, 0, "SIFDSTADDR",
     SIOCSIFDSTADDR},
    {"netmask", action_argument, action_refused, argument_address, 0, "SIFNETMASK",
     SIOCSIFNETMASK},
    {"broadcast", action_argument, action_clear_flags, argument_address, IFF_BROADCAST,
     "SIFBRDADDR", SIOCSIFBRDADDR},
    {"hw", action_argument, action_refused, argument_hardware, 0, "SIFHWADDR", SIOCSIFHWADDR},
    {"pointopoint", action_argument, action_clear_flags, argument_address, IFF_POINTOPOINT,
     "SIFDSTADDR", SIOCSIFDSTADDR},
    {"keepalive", action_argument, action_refused, argument_number, 0, "SKEEPALIVE",
     keepalive_request},
    {"outfill", action_argument, action_refused, argument_number, 0, "SOUTFILL",
     outfill_request},
    {"mem_start", action_argument, action_refused, argument_map_memory, 0, "SIFMAP", SIOCSIFMAP},
    {"io_addr", action_argument, action_refused, argument_map_io, 0, "SIFMAP", SIOCSIFMAP},
    {"irq", action_argument, action_refused, argument_map_irq, 0, "SIFMAP", SIOCSIFMAP},
    {"arp", action_clear_flags, action_set_flags, argument_number, IFF_NOARP, "", 0},
    {"trailers", action_clear_flags, action_set_flags, argument_number, IFF_NOTRAILERS, "", 0},
    {"promisc", action_set_flags, action_clear_flags, argument_number, IFF_PROMISC, "", 0},
    {"multicast", action_set_flags, action_clear_flags, argument_number, IFF_MULTICAST, "", 0},
    {"allmulti", action_set_flags, action_clear_flags, argument_number, IFF_ALLMULTI, "", 0},
    {"dynamic", action_set_flags, action_clear_flags, argument_number, IFF_DYNAMIC, "", 0},
    {"up", action_set_flags, action_refused, argument_number, up_and_running, "", 0},
    {"down", action_clear_flags, action_refused, argument_number, IFF_UP, "", 0},
};

// Any other word is the interface address.
const interface_keyword address_keyword = {
    "", action_argument, action_refused, argument_address, up_and_running, "SIFADDR",
    SIOCSIFADDR};

// Null means the word is no keyword, and the caller then takes it as an address.
const interface_keyword* find_keyword(const char* word) {
    for (const interface_keyword& k : interface_keywords)
        if (strcmp(k.word, word) == 0) return &k;
    return nullptr;
}

struct configuration {
    int fd;
    const char* name;
    // Shared by all requests that take an argument; configure_interface clears and refills it for
    // each one.
    struct ifreq request;
    uint32_t address;        // network order, for "broadcast +"
    uint32_t netmask;
    bool address_given;
    bool netmask_given;
};

// Reads the current flags first because the kernel takes the whole set at once. Clearing IFF_UP
// (0x1) in 0x1043 writes back 0x1042, with the other bits kept. It uses its own ifreq, so the
// request in c is left untouched.
void change_flags(configuration& c, keyword_action action, uint16_t mask) {
    struct ifreq flags;
    memset(&flags, 0, sizeof flags);
    strncpy(flags.ifr_name, c.name, IFNAMSIZ - 1);
    kernel_request_or_die(c.fd, SIOCGIFFLAGS, &flags, "SIOCGIFFLAGS");
    uint16_t value = (uint16_t)flags.ifr_flags;
    value = action == action_set_flags ? value | mask : value & ~mask;
    flags.ifr_flags = (short)value;
    kernel_request_or_die(c.fd, SIOCSIFFLAGS, &flags, "SIOCSIFFLAGS");
}

struct sockaddr_in ipv4_argument(const configuration& c, const interface_keyword* k,
                                 const char* text) {
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    if (strcmp(text, "default") == 0) return in;
    if (k->request == SIOCSIFBRDADDR && strcmp(text, "+") == 0 && c.address_given &&
        c.netmask_given) {
        in.sin_addr.s_addr = (c.address & c.netmask) | ~c.netmask;
        return in;
    }
    socket_address* resolved = resolve_host(text, 0);
    // An IPv6 text would be read as 0.0.0.0, which removes the address.
    if (resolved->u.sa.sa_family != AF_INET) {
        free(resolved);
        warn_message("bad address '%s'", text);
        fail_exit();
    }
    in.sin_addr = resolved->u.sin.sin_addr;
    free(resolved);
    return in;
}

// Six groups of one or two hexadecimal digits; the colon between groups may
// be left out after a two-digit group; nothing after the sixth.
bool parse_hardware_text(const char* text, unsigned char* bytes) {
    for (int i = 0; i < 6; ++i) {
        const char* next = read_hex_byte(text, &bytes[i]);
        if (!next) return false;
        // Without a colon, only a full pair shows where a group ends: "001122334455" and
        // "0:1:2:3:4:5" both pass.
        bool two_digits = next - text == 2;
        text = next;
        if (i == 5) break;
        if (*text == ':')
            ++text;
        else if (!two_digits)
            return false;
    }
    return *text == '\0';
}

void fill_argument(configuration& c, const interface_keyword* k, const char* text) {
    struct ifreq& r = c.request;
    switch (k->argument) {
    case argument_number:
        // Base 0 also accepts hexadecimal and octal, so 1500 and 0x5dc give the same number.
        r.ifr_ifru.ifru_ivalue = (int)strtoul(text, nullptr, 0);
        break;
    case argument_address: {
        struct sockaddr_in in = ipv4_argument(c, k, text);
        memcpy(&r.ifr_addr, &in, sizeof in);
        // Remembers the value for a later "broadcast +"; netmask_given also lets the caller refuse
        // a second netmask.
        if (k->request == SIOCSIFNETMASK) {
            c.netmask = in.sin_addr.s_addr;
            c.netmask_given = true;
        } else if (k->request == SIOCSIFADDR) {
            c.address = in.sin_addr.s_addr;
            c.address_given = true;
        }
        break;
    }
    case argument_hardware:
        memset(&r.ifr_hwaddr, 0, sizeof r.ifr_hwaddr);
        r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        if (!parse_hardware_text(text, (unsigned char*)r.ifr_hwaddr.sa_data))
            fatal_message("invalid hw-addr %s", text);
        break;
    // SIOCSIFMAP sends the whole map, and the caller has just cleared the request, so without this
    // read the other fields would be written as 0.
    default: {
        // Change one field of the device's current map.
        kernel_request_or_die(c.fd, SIOCGIFMAP, &r, "SIOCGIFMAP");
        unsigned long value = strtoul(text, nullptr, 0);
        if (k->argument == argument_map_memory)
            r.ifr_map.mem_start = value;
        else if (k->argument == argument_map_io)
            r.ifr_map.base_addr = (unsigned short)value;
        else
            r.ifr_map.irq = (unsigned char)value;
        break;
    }
    }
}

// Expects a null-terminated list that starts with the interface name, which is not copied and must
// outlive the call.
int configure_interface(char** words) {
    configuration c;
    memset(&c, 0, sizeof c);
    c.name = *words++;
    if (strlen(c.name) >= IFNAMSIZ) fatal_message("%s: interface name too long", c.name);
    c.fd = checked_socket(AF_INET, SOCK_DGRAM, 0);
    for (; *words; ++words) {
        const char* word = *words;
        bool minus = word[0] == '-';
        // Adding the bool skips a leading '-' for the lookup only; word keeps it for the error
        // message and for use as an address.
        const interface_keyword* k = find_keyword(word + minus);
        if (k) {
            keyword_action action = minus ? k->minus : k->plain;
            if (action == action_refused) fatal_message("bad: '%s'", word);
            if (action != action_argument) {
                change_flags(c, action, k->mask);
                continue;
            }
            if (k->request == SIOCSIFNETMASK && c.netmask_given) print_usage_and_fail();
            if (!*++words) print_usage_and_fail();
            if (k->argument == argument_hardware) {
                // "hw" takes two words, the class "ether" and then the address; this step leaves
                // words on the address.
                if (strcmp(*words, "ether") != 0 || !*++words) print_usage_and_fail();
            }
        } else {
            if (strcmp(word, "inet") == 0) continue;
            k = &address_keyword;
        }
        // The ifreq fields share one union, so bytes of the previous argument would otherwise leak
        // into this request.
        memset(&c.request, 0, sizeof c.request);
        strncpy(c.request.ifr_name, c.name, IFNAMSIZ - 1);
        fill_argument(c, k, *words);
        kernel_request_or_fail_fmt(c.fd, k->request, &c.request, "SIOC%s", k->request_name);
        // For a name such as "eth0:1-", setting an address must not be followed by setting the up
        // and running bits.
        if (k == &address_keyword && strchr(c.name, ':') && c.name[strlen(c.name) - 1] == '-')
            continue;   // alias rule: leave the flags alone
        // Comes after the request, so "broadcast ADDR" turns on IFF_BROADCAST only once the
        // address has been sent.
        if (k->mask) change_flags(c, action_set_flags, k->mask);
    }
    close(c.fd);
    return 0;
}

}  // namespace

int ifconfig_main(int argc, char** argv) {
    char** args = argv + 1;
    --argc;
    if (argc > 0 && strcmp(args[0], "-a") == 0) {
        show_all_interfaces = true;
        ++args;
        --argc;
    }
    // A lone name means display; configuring needs the name and at least one more word.
    if (argc < 2) return display_interfaces(argc ? args[0] : nullptr);
    return configure_interface(args);
}
