// arp: lists the kernel's ARP cache, sets and deletes entries, and announces
// an interface's address to the neighbours on another device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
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
#include "core/option_bits.h"
#include "core/options.h"
#include "core/sockaddr.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "netconf/interfaces.h"
#include "netconf/kernel.h"

namespace {

// Works on the kernel's ARP table by two routes: it reads the text listing for display, and
// changes entries through ioctls on a datagram socket. arp_main puts the parsed options into the
// globals below, which the helpers read, so they must be set first. Without -s or -d it lists;
// otherwise one arpreq is filled in steps (protocol address, then hardware address and keyword
// flags) and handed to the kernel. The -c route is separate: it builds an Ethernet frame by hand,
// sends it three times and then ends the process.
constexpr char arp_option_string[] = "A:c:H:t:i:adnDsv";
constexpr auto opt_A = option_bit(arp_option_string, 'A');
constexpr auto opt_c = option_bit(arp_option_string, 'c');
constexpr auto opt_H = option_bit(arp_option_string, 'H');
constexpr auto opt_t = option_bit(arp_option_string, 't');
constexpr auto opt_d = option_bit(arp_option_string, 'd');
constexpr auto opt_n = option_bit(arp_option_string, 'n');
constexpr auto opt_D = option_bit(arp_option_string, 'D');
constexpr auto opt_s = option_bit(arp_option_string, 's');

// The order must match the enum below, because the position of a word in this list is compared
// with those enumerators.
const char arp_keyword_list[] = "pub\0priv\0temp\0trail\0dontpub\0auto\0dev\0netmask\0";
enum { word_pub, word_priv, word_temp, word_trail, word_dontpub, word_auto, word_dev,
       word_netmask };

const address_family_entry* family;
const hardware_type_entry* hardware;
// Tells a type the user asked for from the default: hardware is set to "ether" when none is given,
// so a non-null pointer alone must not switch on filtering or type checks.
bool hardware_type_given;
uint32_t options;
// Empty means no device was chosen, and the listing then does not filter on it. A "dev" word
// replaces the value from -i.
const char* device = "";

// Copies an interface name into a request field of IFNAMSIZ bytes; false
// when it does not fit (no device can carry such a name).
bool copy_device_name(char* field, const char* name) {
    // The terminating NUL needs a byte too: with IFNAMSIZ at 16, a name of 15 characters fits and
    // one of 16 is refused.
    if (strlen(name) >= IFNAMSIZ) return false;
    strncpy(field, name, IFNAMSIZ);
    return true;
}

void resolve_or_die(const char* host, struct sockaddr* out) {
    if (family->parse(host, out) < 0) fatal_resolver(EAI_NONAME, "%s", host);
}

// ---- the announcement -----------------------------------------------------

struct __attribute__((packed)) announcement_frame {
    // Packed and in wire order: 14 bytes of Ethernet header, 8 of ARP header, 2 * (6 + 4) of
    // addresses and 18 of padding make 60. The 16-bit fields hold network order.
    uint8_t destination[6];
    uint8_t source[6];
    uint16_t ether_type;
    uint16_t hardware_type;
    uint16_t protocol;
    uint8_t hardware_length;
    uint8_t protocol_length;
    uint16_t operation;
    uint8_t sender_hardware[6];
    uint8_t sender_address[4];
    uint8_t target_hardware[6];
    uint8_t target_address[4];
    uint8_t padding[18];
};
static_assert(sizeof(announcement_frame) == 60, "the shortest Ethernet frame");

// Three gratuitous ARP requests for the address of `interface`, sent on
// `out_device`.  Returns only when something failed (after a warning).
// The interface's address and hardware address into `request` and
// `address`; false after the message.
bool read_interface_addresses(const char* interface, struct ifreq* request,
                              struct sockaddr_in* address) {
    // The socket only serves as a handle for the ioctls, but opening a raw one needs the
    // CAP_NET_RAW privilege, so an ordinary user stops here.
    unique_fd fd(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    if (!fd) {
        warn_message("wzt,arp ,socket failed\n");
        return false;
    }
    memset(request, 0, sizeof *request);
    bool name_fits = copy_device_name(request->ifr_name, interface);
    request->ifr_addr.sa_family = AF_INET;
    if (!name_fits || kernel_request(fd.get(), SIOCGIFADDR, request) < 0) {
        warn_message("wzt,arp ,SIOCGIFADDR failed\n");
        return false;
    }
    // Copy the address out before the next request: ifr_addr and ifr_hwaddr share a union, so
    // SIOCGIFHWADDR overwrites it. The name lies outside that union and stays valid for the second
    // call.
    memcpy(address, &request->ifr_addr, sizeof *address);
    if (kernel_request(fd.get(), SIOCGIFHWADDR, request) < 0) {
        warn_message("wzt,arp ,SIOCGIFHWADDR failed\n");
        return false;
    }
    return true;
}

// The index of `device`, or -1 after the message.
int read_interface_index(const char* device) {
    unique_fd fd(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    if (!fd) {
        warn_message("socket failed\n");
        return -1;
    }
    struct ifreq request;
    memset(&request, 0, sizeof request);
    if (!copy_device_name(request.ifr_name, device) ||
        kernel_request(fd.get(), SIOCGIFINDEX, &request) < 0) {
        warn_message("SIOCGIFINDEX failed\n");
        return -1;
    }
    return request.ifr_ifindex;
}

// A non-blocking broadcast packet socket bound to `device`; closed after
// the message when it cannot be set up.
unique_fd open_announcement_socket(const char* device) {
    // SOCK_RAW on a packet socket means the caller supplies the link-layer header, which is why
    // announcement_frame begins with one.
    unique_fd fd(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP)));
    if (!fd) {
        warn_message("Could not open raw socket");
        warn_message("Could not open raw socket");
        return fd;
    }
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        warn_message("Could not setsocketopt on raw socket");
        // Emptying the descriptor closes the socket and also signals the failure, since the caller
        // tests the returned object.
        fd.reset();
        warn_message("Could not open raw socket");
        return fd;
    }
    // Zero-filled and copied up to IFNAMSIZ - 1 bytes, so the name is terminated within the
    // IFNAMSIZ bytes passed below.
    char bound_name[32] = {};
    strncpy(bound_name, device, IFNAMSIZ - 1);
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, bound_name, IFNAMSIZ) < 0) {
        warn_message("Could not setsocketopt on raw socket<pacDstDev>");
        fd.reset();
        return fd;
    }
    // With O_NONBLOCK a full send queue makes sendto fail at once instead of waiting;
    // announce_interface then warns and gives up.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd;
}

// Sender and target protocol address are both the interface's own, which makes the request
// gratuitous. After the third complete send the process exits with status 0, so a return to the
// caller means that nothing, or not everything, was sent.
void announce_interface(const char* interface, const char* out_device) {
    struct ifreq request;
    struct sockaddr_in address;
    if (!read_interface_addresses(interface, &request, &address)) return;
    if (!*out_device) return;
    int index = read_interface_index(out_device);
    if (index < 0) return;

    announcement_frame frame;
    // The zero fill also provides target_hardware, which a request leaves open, and the padding,
    // so no stale stack bytes go onto the wire.
    memset(&frame, 0, sizeof frame);
    memset(frame.destination, 0xFF, 6);
    memcpy(frame.source, request.ifr_hwaddr.sa_data, 6);
    frame.ether_type = htons(ETH_P_ARP);
    frame.hardware_type = htons(ARPHRD_ETHER);
    frame.protocol = htons(ETH_P_IP);
    frame.hardware_length = 6;
    frame.protocol_length = 4;
    frame.operation = htons(ARPOP_REQUEST);
    memcpy(frame.sender_hardware, request.ifr_hwaddr.sa_data, 6);
    memcpy(frame.sender_address, &address.sin_addr, 4);
    memcpy(frame.target_address, &address.sin_addr, 4);

    unique_fd fd = open_announcement_socket(out_device);
    if (!fd) return;
    struct sockaddr_ll link;
    memset(&link, 0, sizeof link);
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = index;
    link.sll_halen = 6;
    memset(link.sll_addr, 0xFF, 6);
    for (int i = 0; i < 3; ++i) {
        ssize_t sent =
            sendto(fd.get(), &frame, sizeof frame, 0, (struct sockaddr*)&link, sizeof link);
        if (sent != (ssize_t)sizeof frame) {
            warn_errno("sendto");
            return;
        }
    }
    // Closed by hand because exiting the process does not run the destructors of local objects.
    fd.reset();
    flush_stdout_and_exit(0);
}

// ---- the listing --------------------------------------------------------------

int show_arp_cache(const char* host) {
    // The host is resolved and turned back into dotted text, because the address column of the
    // table is compared as a string. A host name thus finds the entry of its address.
    char filter[INET_ADDRSTRLEN] = "";
    if (host) {
        struct sockaddr address;
        memset(&address, 0, sizeof address);
        resolve_or_die(host, &address);
        inet_ntop(AF_INET, &((struct sockaddr_in*)&address)->sin_addr, filter, sizeof filter);
    }
    FILE* file = open_kernel_table(table_arp_cache);
    if (!file) fatal_errno("can't open '%s'", kernel_table_path(table_arp_cache));
    char line[128];
    // The first line holds the column headings and is dropped.
    if (!fgets(line, sizeof line, file)) line[0] = '\0';
    int entries = 0, shown = 0;
    while (fgets(line, sizeof line, file)) {
        char address[128], hardware_text[128], mask[128] = "-", line_device[128] = "-";
        unsigned type, flags;
        // Each width leaves room for the NUL in its 128-byte buffer. Fewer than four fields end
        // the listing; with four or five, the missing mask or device keeps its "-".
        if (sscanf(line, "%127s 0x%x 0x%x %127s %127s %127s\n", address, &type, &flags,
                   hardware_text, mask, line_device) < 4)
            break;
        // Counted before the filters, so the message at the end tells how many entries were
        // examined.
        ++entries;
        if (hardware_type_given && (int)type != hardware->type) continue;
        if (host && strcmp(address, filter) != 0) continue;
        if (*device && strcmp(device, line_device) != 0) continue;

        // Stays null with -n or when the address does not parse; the line then shows "?" in place
        // of a name, as it does when the lookup merely gives back the address.
        char* name = nullptr;
        if (!(options & opt_n)) {
            struct sockaddr_in in;
            memset(&in, 0, sizeof in);
            in.sin_family = AF_INET;
            if (inet_aton(address, &in.sin_addr))
                name = ipv4_to_name_cached(&in, 0x8000, htonl(0xFFFFFF00));
        }
        const hardware_type_entry* line_type = hardware_by_type((int)type);
        if (!line_type) line_type = hardware_by_name("ether");
        printf("%s (%s) at ", name && strcmp(name, address) != 0 ? name : "?", address);
        free(name);
        // Only a completed entry (ATF_COM) has a hardware address worth printing. Otherwise "*"
        // marks a published entry and "<incomplete>" one that is still unresolved.
        if (flags & ATF_COM)
            printf("%s [%s] ", hardware_text, line_type->name);
        else
            printf(flags & ATF_PUBL ? "* " : "<incomplete> ");
        if (flags & ATF_NETMASK) printf("netmask %s ", mask);
        if (flags & ATF_PERM) printf("PERM ");
        if (flags & ATF_PUBL) printf("PUP ");
        if (flags & ATF_USETRAILERS) printf("TRAIL ");
        printf("on %s\n", line_device);
        ++shown;
    }
    fclose(file);
    // An unfiltered listing of an empty cache prints nothing; the message appears only when a
    // filter was in force.
    if (!shown && (hardware_type_given || host || *device))
        printf("No match found in %d entries\n", entries);
    return 0;
}

// ---- set and delete -------------------------------------------------------------

struct entry_words {
    int flags;
    bool published, private_entry;   // delete: the kinds asked for
};

// The words after the addresses; "pub" and "priv" choose the kinds to
// delete instead of changing the flags when deleting.
void read_entry_words(char** words, struct arpreq* request, entry_words* e, bool deleting) {
    // Words apply from left to right and the later one wins: when setting, "pub priv" ends with
    // ATF_PUBL clear. "dev" and "netmask" advance the pointer themselves to take their value, and
    // a missing value is a usage error.
    for (; *words; ++words) {
        switch (index_in_string_list(arp_keyword_list, *words)) {
        case word_pub:
            if (deleting)
                e->published = true;
            else
                e->flags |= ATF_PUBL;
            break;
        case word_priv:
            if (deleting)
                e->private_entry = true;
            else
                e->flags &= ~ATF_PUBL;
            break;
        // Both callers start with ATF_PERM set, so an entry is permanent unless this word appears.
        case word_temp: e->flags &= ~ATF_PERM; break;
        case word_trail: e->flags |= ATF_USETRAILERS; break;
        case word_dontpub: warn_message("feature ATF_DONTPUB is not supported"); break;
        case word_auto: warn_message("feature ATF_MAGIC is not supported"); break;
        case word_dev:
            if (!*++words) print_usage_and_fail();
            device = *words;
            break;
        case word_netmask:
            if (!*++words) print_usage_and_fail();
            // A full host mask adds nothing: arp_netmask stays zero and ATF_NETMASK stays clear.
            if (strcmp(*words, "255.255.255.255") != 0) {
                resolve_or_die(*words, &request->arp_netmask);
                e->flags |= ATF_NETMASK;
            }
            break;
        default: print_usage_and_fail();
        }
    }
}

// Reads the global device, so call it after read_entry_words, which may have replaced it. The name
// argument only labels the error message.
void request_on_device(int fd, unsigned long code, struct arpreq* request, const char* name) {
    if (!copy_device_name(request->arp_dev, device)) {
        errno = ENODEV;   // what the kernel says for a device it does not have
        fatal_errno("%s", name);
    }
    kernel_request_or_die(fd, code, request, name);
}

int set_entry(int fd, char** args, struct arpreq* request) {
    if (!*args) fatal_message("need hardware address");
    const char* text = *args++;
    // With -D the operand is an interface whose own hardware address is used, not an address in
    // text form.
    if (options & opt_D) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        bool fits = copy_device_name(ifr.ifr_name, text);
        if (!fits) errno = ENODEV;
        if (!fits || kernel_request(fd, SIOCGIFHWADDR, &ifr) < 0)
            fatal_errno("cant get HW-Address for '%s'", text);
        // Checked only for a type the user named; otherwise the interface's own type is accepted
        // and travels in arp_ha.
        if (hardware_type_given && ifr.ifr_hwaddr.sa_family != hardware->type)
            fatal_message("protocol type mismatch");
        request->arp_ha = ifr.ifr_hwaddr;
    } else if (!hardware->parse || hardware->parse(text, &request->arp_ha) < 0) {
        fatal_message("invalid hardware address");
    }
    // For example, "temp pub" turns the starting ATF_COM | ATF_PERM into ATF_COM | ATF_PUBL.
    entry_words e = {ATF_COM | ATF_PERM, false, false};
    read_entry_words(args, request, &e, false);
    request->arp_flags = e.flags;
    request_on_device(fd, SIOCSARP, request, "SIOCSARP");
    return 0;
}

int delete_entry(int fd, const char* host, char** args, struct arpreq* request) {
    if (hardware_type_given) request->arp_ha.sa_family = (sa_family_t)hardware->type;
    entry_words e = {ATF_PERM, false, false};
    read_entry_words(args, request, &e, true);
    // Without "pub" or "priv" both kinds are tried, the private one first.
    if (!e.published && !e.private_entry) e.published = e.private_entry = true;
    if (!copy_device_name(request->arp_dev, device)) {
        errno = ENODEV;
        fatal_errno("%s", e.private_entry ? "SIOCDARP(priv)" : "SIOCDARP(pub)");
    }
    // A successful private delete returns at once, without trying the published kind. ENXIO means
    // there was no such entry, so the published request follows if wanted; another error ends the
    // run.
    if (e.private_entry) {
        request->arp_flags = e.flags;
        if (kernel_request(fd, SIOCDARP, request) == 0) return 0;
        if (errno != ENXIO) fatal_errno("SIOCDARP(priv)");
        if (!e.published) {
            printf("No ARP entry for %s\n", host);
            return -1;
        }
    }
    request->arp_flags = e.flags | ATF_PUBL;
    if (kernel_request(fd, SIOCDARP, request) == 0) return 0;
    // Linux reports a missing published entry as ENOENT, a private one as ENXIO.
    if (errno != ENXIO && errno != ENOENT) fatal_errno("SIOCDARP(pub)");
    printf("No ARP entry for %s\n", host);
    return -1;
}

}  // namespace

int arp_main(int, char** argv) {
    family = family_by_name("inet");
    if (!family) fatal_message("%s: %s not supported", "inet", "address family");
    char* family_text = nullptr;
    char* hardware_text = nullptr;
    char* device_text = nullptr;
    options = parse_command_options(argv, arp_option_string, nullptr, &family_text, &family_text,
                                    &hardware_text, &hardware_text, &device_text);
    if (device_text) device = device_text;
    // Here family_text holds an interface name. The device must be settled before this call, as
    // the frames leave through it.
    if (options & opt_c) announce_interface(family_text, device);
    if (options & (opt_A | opt_c)) {
        family = family_by_name(family_text);
        if (!family) fatal_message("%s: unknown %s", family_text, "address family");
    }
    if (options & (opt_H | opt_t)) {
        hardware = hardware_by_name(hardware_text);
        if (!hardware) fatal_message("%s: unknown %s", hardware_text, "hardware type");
        hardware_type_given = true;
    }
    // The code below reads resolved addresses as sockaddr_in, so other families have to stop here.
    if (family->family != AF_INET) fatal_message("%s: kernel only supports 'inet'", family->name);
    if (!hardware) {
        hardware = hardware_by_name("ether");
        if (!hardware) fatal_message("%s: %s not supported", "ether", "hardware type");
    }
    if (hardware->address_length <= 0)
        fatal_message("%s: %s without ARP support", hardware->name, "hardware type");

    int fd = checked_socket(AF_INET, SOCK_DGRAM, 0);
    char** args = argv + optind;
    if (!(options & (opt_s | opt_d))) return show_arp_cache(args[0]);

    const char* host = *args++;
    if (!host) fatal_message("need host name");
    struct arpreq request;
    // Fields that no operand fills, such as the netmask, reach the kernel as zero.
    memset(&request, 0, sizeof request);
    resolve_or_die(host, &request.arp_pa);
    // When both -s and -d are given, setting wins.
    if (options & opt_s) return set_entry(fd, args, &request);
    return delete_entry(fd, host, args, &request);
}
