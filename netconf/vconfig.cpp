// vconfig: creates, removes and configures 802.1Q VLAN devices through the
// kernel's VLAN request.
#include <fcntl.h>
#include <net/if.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "netconf/kernel.h"
#include "netconf/virtual_devices.h"

namespace {

// Turns one command line into one kernel VLAN request. vconfig_main checks that the kernel's VLAN
// file opens, then find_command looks the word up in a table that gives both the argument count
// and the request code. The arguments fill a zeroed record, with number ranges checked while
// parsing, and send_vlan_request passes it on over a plain socket. An unknown word or a wrong
// count ends in the usage text before a socket is opened.
struct vlan_command {
    const char* word;
    int argument_count;   // the applet name included
    int command;
};

const vlan_command vlan_commands[] = {
    {"add", 4, ADD_VLAN_CMD},
    {"rem", 3, DEL_VLAN_CMD},
    {"set_name_type", 3, SET_VLAN_NAME_TYPE_CMD},
    {"set_flag", 5, SET_VLAN_FLAG_CMD},
    {"set_egress_map", 5, SET_VLAN_EGRESS_PRIORITY_CMD},
    {"set_ingress_map", 5, SET_VLAN_INGRESS_PRIORITY_CMD},
    {"nfmark_to_priority", 4, vlan_command_nfmark_to_priority},
};

struct name_type {
    const char* word;
    unsigned value;
};

const name_type name_types[] = {
    {"VLAN_PLUS_VID", VLAN_NAME_TYPE_PLUS_VID},
    {"VLAN_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_PLUS_VID_NO_PAD},
    {"DEV_PLUS_VID", VLAN_NAME_TYPE_RAW_PLUS_VID},
    {"DEV_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD},
};

const vlan_command& find_command(const char* word) {
    for (const auto& c : vlan_commands)
        if (strcasecmp(c.word, word) == 0) return c;
    print_usage_and_fail();
}

unsigned find_name_type(const char* word) {
    for (const auto& t : name_types)
        if (strcasecmp(t.word, word) == 0) return t.value;
    print_usage_and_fail();
}

// The 802.1Q tag has three bits for the priority, hence 0 to 7.
uint16_t vlan_priority(const char* text) {
    return static_cast<uint16_t>(parse_decimal_range(text, 0, 7));
}

}  // namespace

int vconfig_main(int argc, char** argv) {
    if (argc < 3) print_usage_and_fail();
    // Without VLAN support in the kernel this file is missing: say so before
    // anything else.
    close(checked_open(kernel_table_path(table_vlan_config), O_RDONLY));

    const vlan_command& command = find_command(argv[1]);
    // The exact count makes the argv indexes below valid: set_flag demands 5, so argv[4] exists
    // when its case reads it.
    if (argc != command.argument_count) print_usage_and_fail();

    vlan_request request;
    memset(&request, 0, sizeof request);   // no stack bytes reach the kernel
    request.cmd = command.command;
    // The naming style belongs to no single device, so argv[2] is a style word here and device1
    // stays empty.
    if (command.command == SET_VLAN_NAME_TYPE_CMD) {
        request.u.name_type = find_name_type(argv[2]);
    } else {
        // Must come before strcpy, which has no bound of its own; with IFNAMSIZ at 16 the longest
        // accepted name has 15 characters.
        if (strlen(argv[2]) >= IFNAMSIZ) fatal_message("if_name >= %d chars", IFNAMSIZ);
        strcpy(request.device1, argv[2]);
        // The members of u share the same bytes, so each case writes just the one its command
        // uses.
        switch (command.command) {
        case ADD_VLAN_CMD: request.u.VID = (int)parse_decimal_range(argv[3], 0, 4095); break;
        case SET_VLAN_FLAG_CMD:
            request.u.flag = parse_decimal_range(argv[3], 0, 1);
            request.vlan_qos = vlan_priority(argv[4]);
            break;
        case SET_VLAN_EGRESS_PRIORITY_CMD:
        case SET_VLAN_INGRESS_PRIORITY_CMD:
            request.u.skb_priority = parse_unsigned(argv[3]);
            request.vlan_qos = vlan_priority(argv[4]);
            break;
        case vlan_command_nfmark_to_priority:
            request.u.flag = parse_decimal_range(argv[3], 0, 29);
            break;
        default: break;   // rem: the name alone
        }
    }

    int fd = checked_socket(AF_INET, SOCK_STREAM, 0);
    if (send_vlan_request(fd, &request) < 0) {
        const char* error = strerror(errno);
        fatal_message("ioctl error for %s: %s", argv[1], error);
    }
    close(fd);
    return 0;
}
