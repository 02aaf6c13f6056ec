// Interface tables, the interface list and the classic block display.
#include "netconf/interfaces.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/messages.h"
#include "core/sockaddr.h"
#include "netconf/kernel.h"

// Collects what is known about network interfaces and prints it in blocks. Names come from the
// kernel's counter table and from the SIOCGIFCONF query, and both feed one list sorted by name,
// where find_or_add_interface keeps each name once. fetch_interface_info must then complete a
// record before print_interface shows it, since flags, addresses and map are filled in there. The
// address and hardware tables choose the title and formatter for each record. The list and the
// mark that the counter table was read last between calls, until forget_interfaces clears both.
const address_family_entry address_families[] = {
    {"inet", "DARPA Internet", AF_INET, 4, format_inet_address, parse_inet_address},
    {"unspec", "UNSPEC", AF_UNSPEC, 0, format_unspec_address, nullptr},
    {},
};

// The empty last row, with its null name, ends the search loops. A row without a formatter, such
// as "loop", makes print_interface leave out the HWaddr part.
const hardware_type_entry hardware_types[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, false, nullptr, nullptr},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, false, format_ether_address, parse_ether_address},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, false, nullptr, nullptr},
    {"unspec", "UNSPEC", -1, 0, false, format_unspec_bytes, nullptr},
    {},
};

// Returns null for a family not in the table; print_interface then falls back to the "unspec" row,
// which therefore has to stay in the table.
const address_family_entry* family_by_number(int family) {
    for (const address_family_entry* f = address_families; f->name; ++f)
        if (f->family == family) return f;
    return nullptr;
}

const address_family_entry* family_by_name(const char* name) {
    for (const address_family_entry* f = address_families; f->name; ++f)
        if (strcmp(f->name, name) == 0) return f;
    return nullptr;
}

// The type is the kernel's ARPHRD number as kept in the record. Null again sends print_interface
// to the "unspec" row, found by name.
const hardware_type_entry* hardware_by_type(int type) {
    for (const hardware_type_entry* h = hardware_types; h->name; ++h)
        if (h->type == type) return h;
    return nullptr;
}

const hardware_type_entry* hardware_by_name(const char* name) {
    for (const hardware_type_entry* h = hardware_types; h->name; ++h)
        if (strcmp(h->name, name) == 0) return h;
    return nullptr;
}

// ---- formatters and parsers -------------------------------------------------

namespace {

// Family 0 is what a zeroed address holds, so an address that fetch_interface_info could not get
// prints as "[NONE SET]".
bool address_not_set(const struct sockaddr* address) {
    return address->sa_family == 0 || address->sa_family == 0xFFFF;
}

constexpr int numeric_display = 0x0FFF;

}  // namespace

// The result belongs to this function and is freed by the next call that formats a set address.
// Two results must not be used in one printf; print_interface prints each address with its own
// call.
const char* format_inet_address(const struct sockaddr* address, bool numeric) {
    static char* text;
    if (address_not_set(address)) return "[NONE SET]";
    free(text);
    struct sockaddr_in in;
    memcpy(&in, address, sizeof in);
    text = ipv4_to_name_cached(&in, numeric ? numeric_display : 0, htonl(0xFFFFFF00));
    return text ? text : "[UNKNOWN]";
}

const char* format_unspec_address(const struct sockaddr* address, bool) {
    if (address_not_set(address)) return "[NONE SET]";
    // The address data of a socket address is 14 bytes; the rest shows as 0.
    unsigned char bytes[16] = {};
    memcpy(bytes, address->sa_data, sizeof address->sa_data);
    return format_unspec_bytes(bytes);
}

// Reads 16 bytes whatever the real address length, so the caller's buffer must be at least that
// long. The text is static and is overwritten by the next call.
const char* format_unspec_bytes(const unsigned char* bytes) {
    static char text[16 * 3 + 1];   // sprintf ends the last "XX-" with a NUL
    char* p = text;
    for (int i = 0; i < 16; ++i) p += sprintf(p, "%02X-", bytes[i]);
    // Replaces the dash after the last byte, leaving 47 characters.
    p[-1] = '\0';
    return text;
}

const char* format_ether_address(const unsigned char* bytes) {
    // Six pairs and five colons make 17 characters, plus the NUL.
    static char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], bytes[5]);
    return text;
}

// The output is written even when the lookup fails, so callers must test the return code before
// using it.
int parse_inet_address(const char* text, struct sockaddr* out) {
    struct sockaddr_in in;
    memset(&in, 0, sizeof in);
    int rc = resolve_route_address(text, &in);
    in.sin_family = AF_INET;
    in.sin_port = 0;
    memcpy(out, &in, sizeof in);
    return rc;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Sets the bit that separates upper from lower case in ASCII, so 'A' (0x41) becomes 'a'
    // (0x61). A NUL becomes a space and is rejected below.
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Takes one or two digits and returns where it stopped: "a7" gives 0xA7 and moves by two, "5:"
// gives 0x05 and moves by one. Null means there was no digit, and out is then unchanged. The
// second character is read only after a valid first one, so the scan cannot pass the terminator.
const char* read_hex_byte(const char* text, unsigned char* out) {
    int high = hex_value(*text);
    if (high < 0) return nullptr;
    int low = hex_value(text[1]);
    if (low < 0) {
        *out = (unsigned char)high;
        return text + 1;
    }
    *out = (unsigned char)(high << 4 | low);
    return text + 2;
}

int parse_ether_address(const char* text, struct sockaddr* out) {
    out->sa_family = ARPHRD_ETHER;
    unsigned char* bytes = (unsigned char*)out->sa_data;
    for (int i = 0; i < 6 && *text; ++i) {
        text = read_hex_byte(text, &bytes[i]);
        if (!text) {
            // Reports bad text as a system call would, with -1 and errno, so callers can print it
            // with the usual errno messages.
            errno = EINVAL;
            return -1;
        }
        if (*text == ':') ++text;
    }
    return 0;
}

// ---- the interface list -----------------------------------------------------

interface_list_ends interface_list;
// Affects only the listing of all interfaces; an interface asked for by name is shown even when it
// is down.
bool show_all_interfaces;

namespace {

// Set when a read without a name starts; later reads then return at once. A read error or
// forget_interfaces clears it.
bool whole_counter_file_read;

void copy_name(char* dst, const char* name) {
    strncpy(dst, name, IFNAMSIZ - 1);
    // strncpy writes no terminator when the name fills the field, so the last byte is set by hand.
    dst[IFNAMSIZ - 1] = '\0';
}

}  // namespace

// Walks back from the end while names sort after the new one. With "eth0" and "lo" in the list,
// "eth1" passes "lo", stops at "eth0" and is linked between them. A known name returns its
// existing record, so repeated sources add no duplicates. The list owns the record.
interface_record* find_or_add_interface(const char* name) {
    interface_record* below = interface_list.last;
    for (; below; below = below->previous) {
        int order = strcmp(below->name, name);
        if (order == 0) return below;
        if (order < 0) break;
    }
    interface_record* record = (interface_record*)checked_zalloc(sizeof *record);
    copy_name(record->name, name);
    // A null below means that the new name sorts before all others, so the record becomes the
    // first one.
    record->previous = below;
    record->next = below ? below->next : interface_list.first;
    if (record->next)
        record->next->previous = record;
    else
        interface_list.last = record;
    if (below)
        below->next = record;
    else
        interface_list.first = record;
    return record;
}

// Frees every record, so pointers obtained earlier become invalid.
void forget_interfaces() {
    while (interface_record* record = interface_list.first) {
        interface_list.first = record->next;
        free(record);
    }
    interface_list.last = nullptr;
    // Without this the next read would return at once and leave the emptied list without counters.
    whole_counter_file_read = false;
}

namespace {

// The counters of each counter-file version, in the order of the line.
#define COUNTER(field) (uint8_t)(offsetof(interface_counters, field) / sizeof(uint64_t))
// Each entry is the index of a 64-bit slot in interface_counters, and its position is the column
// in the file. This relies on all counters there being uint64_t.
const uint8_t counter_order_v2[] = {
    COUNTER(rx_bytes),       COUNTER(rx_packets),      COUNTER(rx_errors),
    COUNTER(rx_dropped),     COUNTER(rx_fifo_errors),  COUNTER(rx_frame_errors),
    COUNTER(rx_compressed),  COUNTER(rx_multicast),    COUNTER(tx_bytes),
    COUNTER(tx_packets),     COUNTER(tx_errors),       COUNTER(tx_dropped),
    COUNTER(tx_fifo_errors), COUNTER(collisions),      COUNTER(tx_carrier_errors),
    COUNTER(tx_compressed),
};
// Compared with version 2, this layout has no compressed or multicast columns.
const uint8_t counter_order_v1[] = {
    COUNTER(rx_bytes),       COUNTER(rx_packets),      COUNTER(rx_errors),
    COUNTER(rx_dropped),     COUNTER(rx_fifo_errors),  COUNTER(rx_frame_errors),
    COUNTER(tx_bytes),       COUNTER(tx_packets),      COUNTER(tx_errors),
    COUNTER(tx_dropped),     COUNTER(tx_fifo_errors),  COUNTER(collisions),
    COUNTER(tx_carrier_errors),
};
// The oldest layout also lacks the byte counts, which therefore stay 0.
const uint8_t counter_order_v0[] = {
    COUNTER(rx_packets),     COUNTER(rx_errors),       COUNTER(rx_dropped),
    COUNTER(rx_fifo_errors), COUNTER(rx_frame_errors), COUNTER(tx_packets),
    COUNTER(tx_errors),      COUNTER(tx_dropped),      COUNTER(tx_fifo_errors),
    COUNTER(collisions),     COUNTER(tx_carrier_errors),
};
#undef COUNTER

struct counter_format {
    const uint8_t* order;
    size_t count;
};
// Indexed by version number, so the rows must stay in this order. sizeof serves as the element
// count only because the entries are one byte each.
const counter_format counter_formats[] = {
    {counter_order_v0, sizeof counter_order_v0},
    {counter_order_v1, sizeof counter_order_v1},
    {counter_order_v2, sizeof counter_order_v2},
};

// Reads the numbers of one line in the version's order; a missing or
// malformed number ends the line, and what was not read stays 0.
void scan_counters(const char* text, int version, interface_counters* counters) {
    // Views the structure as an array of 64-bit slots, so the order tables can address its fields
    // by index.
    uint64_t* slots = (uint64_t*)counters;
    const counter_format& format = counter_formats[version];
    for (size_t i = 0; i < format.count; ++i) {
        while (*text == ' ' || *text == '\t') ++text;
        // Checked by hand because strtoull would also accept a sign and would give 0 for text that
        // is no number.
        if (*text < '0' || *text > '9') break;
        char* end;
        slots[format.order[i]] = strtoull(text, &end, 10);
        text = end;
    }
}

// The interface name of a counter line, and where its numbers start.  A
// line without a proper name (no colon, or one too long) gives an empty name.
const char* split_counter_line(char* line, char* name) {
    while (*line == ' ' || *line == '\t') ++line;
    size_t length = 0;
    while (line[length] && line[length] != ':' && line[length] != '\n' && line[length] != ' ' &&
           line[length] != '\t')
        ++length;
    // Only a name directly followed by its colon counts. The length limit leaves room for the NUL,
    // so at most IFNAMSIZ - 1 characters are copied.
    if (line[length] != ':' || length >= IFNAMSIZ) {
        name[0] = '\0';
        return line + 1;
    }
    memcpy(name, line, length);
    name[length] = '\0';
    // The numbers may follow the colon with no space: "eth0:1234 5" gives "eth0" and "1234 5".
    return line + length + 1;
}

}  // namespace

// With a name, reading stops after that interface's line, though the lines before it are recorded
// too. With null the whole table is read, once. Returns -1 on failure.
int read_interface_counters(const char* name) {
    if (whole_counter_file_read) return 0;
    // Set before the open, so a table that cannot be opened is not tried again, and the warning
    // not repeated, on later calls.
    if (!name) whole_counter_file_read = true;
    FILE* file = open_kernel_table(table_interface_counters);
    if (!file) {
        warn_errno("warning: cannot open %s, limiting output",
                   kernel_table_path(table_interface_counters));
        return list_configured_interfaces();
    }
    char line[512];
    int version = 0;
    // The table begins with two heading lines, and the second tells the layout. "compressed" has
    // to be tested first, because the newest heading contains "bytes" as well.
    if (fgets(line, sizeof line, file) && fgets(line, sizeof line, file)) {
        if (strstr(line, "compressed"))
            version = 2;
        else if (strstr(line, "bytes"))
            version = 1;
    }
    while (fgets(line, sizeof line, file)) {
        char line_name[IFNAMSIZ];
        const char* numbers = split_counter_line(line, line_name);
        interface_record* record = find_or_add_interface(line_name);
        // The record may hold counters from an earlier read, and scan_counters leaves columns it
        // does not find as they are.
        memset(&record->counters, 0, sizeof record->counters);
        scan_counters(numbers, version, &record->counters);
        record->has_counters = true;
        if (name && strcmp(line_name, name) == 0) break;
    }
    if (ferror(file)) {
        warn_errno("%s", kernel_table_path(table_interface_counters));
        // Lets a later call try the table again, since this pass may have missed lines.
        whole_counter_file_read = false;
        fclose(file);
        return -1;
    }
    fclose(file);
    return 0;
}

// Adds names only, without counters. SIOCGIFCONF reports interfaces that have an IPv4 address,
// including aliases such as "eth0:1", so it complements the counter table.
int list_configured_interfaces() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        warn_errno("error: no inet socket available");
        return -1;
    }
    struct ifconf config;
    config.ifc_buf = nullptr;
    int entries = 30;
    for (;;) {
        int size = entries * (int)sizeof(struct ifreq);
        config.ifc_len = size;
        config.ifc_buf = (char*)checked_realloc(config.ifc_buf, size);
        if (kernel_request_or_warn(fd, SIOCGIFCONF, &config, "SIOCGIFCONF") < 0) {
            free(config.ifc_buf);
            close(fd);
            return -1;
        }
        // The kernel fills only what fits and reports no overflow, so a completely full buffer may
        // be a cut list. If 30 entries come back full, the query is repeated with room for 40.
        if (config.ifc_len != size) break;
        entries += 10;
    }
    const struct ifreq* entry = config.ifc_req;
    for (int n = config.ifc_len / (int)sizeof(struct ifreq); n > 0; --n, ++entry) {
        char name[IFNAMSIZ];
        copy_name(name, entry->ifr_name);
        find_or_add_interface(name);
    }
    free(config.ifc_buf);
    close(fd);
    return 0;
}

// Only the flags query decides whether the interface exists. A failure of any later query leaves a
// default, because many drivers do not answer them all. Earlier values in the record are replaced,
// so it can be called again.
int fetch_interface_info(interface_record* record) {
    int fd = checked_socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request;
    // Rebuilds the request each time, because every reply lands in the same union and would
    // otherwise remain in the next question.
    auto ask = [&](unsigned long code) {
        memset(&request, 0, sizeof request);
        copy_name(request.ifr_name, record->name);
        return kernel_request(fd, code, &request) >= 0;
    };
    if (!ask(SIOCGIFFLAGS)) {
        // Saved before close, which may change errno.
        int err = errno;
        close(fd);
        warn_message("%s: error fetching interface information: %s", record->name,
                     err == ENODEV ? "Device not found" : strerror(err));
        return -1;
    }
    record->flags = (uint16_t)request.ifr_flags;

    memset(record->hardware_address, 0, sizeof record->hardware_address);
    record->hardware_type = 0;
    if (ask(SIOCGIFHWADDR)) {
        memcpy(record->hardware_address, request.ifr_hwaddr.sa_data, 8);
        record->hardware_type = (int16_t)request.ifr_hwaddr.sa_family;
    }
    record->metric = ask(SIOCGIFMETRIC) ? request.ifr_metric : 0;
    record->mtu = ask(SIOCGIFMTU) ? request.ifr_mtu : 0;
    if (ask(SIOCGIFMAP))
        record->map = request.ifr_map;
    else
        memset(&record->map, 0, sizeof record->map);
    // -1 marks an unknown length, since 0 is a real queue length; print_interface leaves the item
    // out for -1.
    record->queue_length = ask(SIOCGIFTXQLEN) ? request.ifr_qlen : -1;

    memset(&record->address, 0, sizeof record->address);
    memset(&record->destination, 0, sizeof record->destination);
    memset(&record->broadcast, 0, sizeof record->broadcast);
    memset(&record->netmask, 0, sizeof record->netmask);
    record->has_address = false;
    // Built by hand because ask clears the whole request, and this query needs the address family
    // set beforehand.
    memset(&request, 0, sizeof request);
    copy_name(request.ifr_name, record->name);
    request.ifr_addr.sa_family = AF_INET;
    // The other three addresses are asked for only when there is an interface address; each one
    // that fails stays zeroed.
    if (kernel_request(fd, SIOCGIFADDR, &request) >= 0) {
        record->has_address = true;
        record->address = request.ifr_addr;
        if (ask(SIOCGIFDSTADDR)) record->destination = request.ifr_dstaddr;
        if (ask(SIOCGIFBRDADDR)) record->broadcast = request.ifr_broadaddr;
        if (ask(SIOCGIFNETMASK)) record->netmask = request.ifr_netmask;
    }
    close(fd);
    return 0;
}

// ---- the display ------------------------------------------------------------

namespace {

struct flag_name {
    uint16_t mask;
    char name[12];
};
// Names are printed in table order. A bit with no row, such as IFF_DYNAMIC, prints nothing.
const flag_name interface_flag_names[] = {
    {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"},     {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_NOTRAILERS, "NOTRAILERS"},
    {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},             {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"}, {IFF_SLAVE, "SLAVE"},           {IFF_MASTER, "MASTER"},
    {IFF_MULTICAST, "MULTICAST"},
};

// Indexed by the port number in the device map, so the order must follow the kernel's IF_PORT
// values. "100baseTX" with its NUL exactly fills a row.
const char media_names[][10] = {"unknown",  "10base2",   "10baseT",  "AUI",
                                "100baseT", "100baseTX", "100baseFX"};

// Hardware types whose links carry compressed-packet counters.
bool shows_compressed(int type) { return type == ARPHRD_CSLIP || type == ARPHRD_CSLIP6; }

}  // namespace

// Starts with "X" because the caller has already printed the "R" or "T" before it; the suffix
// carries whatever must follow, such as the "  T" for the second count.
void print_byte_count(unsigned long long value, const char* suffix) {
    static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long scaled = value;
    unsigned tenth = 0;
    int unit = 0;
    while (unit < 4 && scaled >= 1024) {
        ++unit;
        // Taken from the remainder before the division drops it, and cut, not rounded: 1536 leaves
        // 512, so the tenth is 5 and the result is "1.5 KiB".
        tenth = (unsigned)((scaled % 1024) * 10 / 1024);
        scaled /= 1024;
    }
    printf("X bytes:%llu (%llu.%u %sB)%s", value, scaled, tenth, units[unit], suffix);
}

// Expects a record that fetch_interface_info has filled. A zeroed address has family 0, which
// selects the "unspec" row.
void print_interface(const interface_record* record) {
    const address_family_entry* family = family_by_number(record->address.sa_family);
    if (!family) family = family_by_name("unspec");
    const hardware_type_entry* hardware = hardware_by_type(record->hardware_type);
    if (!hardware) hardware = hardware_by_name("unspec");
    bool compressed = shows_compressed(record->hardware_type);

    printf("%-9.16s Link encap:%s  ", record->name, hardware->title);
    if (hardware->format) {
        bool all_zero = true;
        for (int i = 0; i < hardware->address_length; ++i)
            if (record->hardware_address[i]) all_zero = false;
        // An all-zero address is left out only for types that ask for it with suppress_zero.
        if (!(hardware->suppress_zero && all_zero))
            printf("HWaddr %s  ", hardware->format(record->hardware_address));
    }
    if (record->flags & IFF_PORTSEL) {
        unsigned port = record->map.port;
        printf("Media:%s", port < sizeof media_names / sizeof media_names[0] ? media_names[port]
                                                                             : "unknown");
        if (record->flags & IFF_AUTOMEDIA) printf("(auto)");
    }
    putchar('\n');

    if (record->has_address) {
        printf("          %s addr:%s ", family->name, family->format(&record->address, true));
        if (record->flags & IFF_POINTOPOINT)
            printf(" P-t-P:%s ", family->format(&record->destination, true));
        if (record->flags & IFF_BROADCAST)
            printf(" Bcast:%s ", family->format(&record->broadcast, true));
        printf(" Mask:%s\n", family->format(&record->netmask, true));
    }

    printf("          ");
    if (record->flags == 0) printf("[NO FLAGS] ");
    for (const flag_name& flag : interface_flag_names)
        if (record->flags & flag.mask) printf("%s ", flag.name);
    // A metric of 0, which is also stored when the query fails, is shown as 1.
    printf(" MTU:%d  Metric:%d\n", record->mtu, record->metric ? record->metric : 1);

    if (record->has_counters) {
        const interface_counters& c = record->counters;
        typedef unsigned long long ull;
        printf("          RX packets:%llu errors:%llu dropped:%llu overruns:%llu frame:%llu\n",
               (ull)c.rx_packets, (ull)c.rx_errors, (ull)c.rx_dropped, (ull)c.rx_fifo_errors,
               (ull)c.rx_frame_errors);
        if (compressed) printf("             compressed:%llu\n", (ull)c.rx_compressed);
        printf("          TX packets:%llu errors:%llu dropped:%llu overruns:%llu carrier:%llu\n",
               (ull)c.tx_packets, (ull)c.tx_errors, (ull)c.tx_dropped, (ull)c.tx_fifo_errors,
               (ull)c.tx_carrier_errors);
        printf("          collisions:%llu ", (ull)c.collisions);
        if (compressed) printf("compressed:%llu ", (ull)c.tx_compressed);
        if (record->queue_length != -1) printf("txqueuelen:%d ", record->queue_length);
        // This "R" and the "  T" suffix below complete the "RX bytes" and "TX bytes" labels.
        printf("\n          R");
        print_byte_count(c.rx_bytes, "  T");
        print_byte_count(c.tx_bytes, "\n");
    }

    const struct ifmap& map = record->map;
    if (map.irq || map.mem_start || map.base_addr || map.dma) {
        printf("          ");
        if (map.irq) printf("Interrupt:%d ", map.irq);
        if (map.base_addr >= 0x100) printf("Base address:0x%lx ", (unsigned long)map.base_addr);
        if (map.mem_start) printf("Memory:%lx-%lx ", map.mem_start, map.mem_end);
        if (map.dma) printf("DMA chan:%x ", map.dma);
        putchar('\n');
    }
    putchar('\n');
}

// Returns an exit status: 0 when all went well, 1 otherwise.
int display_interfaces(const char* name) {
    if (name) {
        // A longer name would be cut to another interface's name.
        if (strlen(name) >= IFNAMSIZ) {
            warn_message("%s: error fetching interface information: Device not found", name);
            return 1;
        }
        // Even without the counter file and the configuration query, the
        // interface's own queries still show what is known about it.
        read_interface_counters(name);
        // Adds the record if no source listed the name; whether the interface really exists is
        // settled by the fetch below.
        interface_record* record = find_or_add_interface(name);
        if (fetch_interface_info(record) < 0) return 1;
        print_interface(record);
        return 0;
    }
    // An existing list is reused as it stands, so a caller that wants new interfaces to appear
    // must call forget_interfaces first.
    if (!interface_list.first) {
        // Both sources are needed: the table supplies counters and interfaces without an address,
        // the query supplies aliases.
        if (read_interface_counters(nullptr) < 0 || list_configured_interfaces() < 0) return 1;
    }
    for (interface_record* record = interface_list.first; record; record = record->next) {
        // Must come before the IFF_UP test, which depends on freshly read flags. One failure ends
        // the whole listing.
        if (fetch_interface_info(record) < 0) return 1;
        if ((record->flags & IFF_UP) || show_all_interfaces) print_interface(record);
    }
    return 0;
}
