#pragma once
// What the system knows about its network interfaces, and the classic block
// display of ifconfig; the address-family and hardware-type tables shared
// with arp.
#include <net/if.h>
#include <sys/socket.h>
#include <cstdint>

struct address_family_entry {
    const char* name;
    const char* title;
    int family;
    int address_length;
    const char* (*format)(const struct sockaddr* address, bool numeric);
    // 0 for an address, 1 for "default", -1 when it cannot be resolved.
    int (*parse)(const char* text, struct sockaddr* out);
};

struct hardware_type_entry {
    const char* name;
    const char* title;
    int type;
    int address_length;
    bool suppress_zero;   // no "HWaddr" for an all-zero address
    const char* (*format)(const unsigned char* bytes);
    int (*parse)(const char* text, struct sockaddr* out);   // 0, or -1 with errno
};

extern const address_family_entry address_families[];
extern const hardware_type_entry hardware_types[];

const address_family_entry* family_by_number(int family);
const address_family_entry* family_by_name(const char* name);
const hardware_type_entry* hardware_by_type(int type);
const hardware_type_entry* hardware_by_name(const char* name);

// The texts stay valid until the next call of the same formatter.
const char* format_inet_address(const struct sockaddr* address, bool numeric);
const char* format_unspec_address(const struct sockaddr* address, bool numeric);
const char* format_unspec_bytes(const unsigned char* bytes);
const char* format_ether_address(const unsigned char* bytes);
int parse_inet_address(const char* text, struct sockaddr* out);
int parse_ether_address(const char* text, struct sockaddr* out);

// One hexadecimal digit pair (or a single digit) at text; null when text
// does not start with a hexadecimal digit.
const char* read_hex_byte(const char* text, unsigned char* out);

// Counters of one "/proc/net/dev" line.  The kernel keeps them 64 bits
// wide, so they are kept so here too.
struct interface_counters {
    uint64_t rx_packets, tx_packets, rx_bytes, tx_bytes;
    uint64_t rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast;
    uint64_t rx_compressed, tx_compressed, collisions;
    uint64_t rx_frame_errors, rx_fifo_errors, tx_carrier_errors, tx_fifo_errors;
};

struct interface_record {
    interface_record* next;
    interface_record* previous;
    char name[IFNAMSIZ];
    int16_t hardware_type;
    uint16_t flags;
    int32_t metric;
    int32_t mtu;
    int32_t queue_length;     // -1: unknown
    struct ifmap map;
    struct sockaddr address, destination, broadcast, netmask;
    bool has_address;
    unsigned char hardware_address[32];
    bool has_counters;
    interface_counters counters;
};

struct interface_list_ends {
    interface_record* first;
    interface_record* last;
};
extern interface_list_ends interface_list;
extern bool show_all_interfaces;

interface_record* find_or_add_interface(const char* name);
int read_interface_counters(const char* name);
int list_configured_interfaces();
int fetch_interface_info(interface_record* record);
void print_interface(const interface_record* record);
// "X bytes:%llu (%llu.%u %sB)" and the suffix; the caller prints R or T first.
void print_byte_count(unsigned long long value, const char* suffix);
int display_interfaces(const char* name);
// Drops the list and the note that the counter file was read, so that a
// process can build it again (tests).
void forget_interfaces();
