// smuxctl: creates and removes the gateway's overlay devices (PPPoE, IPoE
// and bridge overlays on a lower-layer interface).
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/applets.h"
#include "core/messages.h"
#include "core/text.h"
#include "netconf/virtual_devices.h"

namespace {

const char* const overlay_types[] = {"pppoe", "ipoe", "bridge"};

int32_t find_overlay_type(const char* word) {
    for (int32_t i = 0; i < (int32_t)std::size(overlay_types); ++i)
        if (strcasecmp(overlay_types[i], word) == 0) return i;
    print_usage_and_fail();
}

}  // namespace

int smuxctl_main(int argc, char** argv) {
    if (argc < 3) print_usage_and_fail();
    overlay_request request;
    memset(&request, 0, sizeof request);   // no stack bytes reach the kernel
    const char* named;                     // what a failure names
    if (strcasecmp(argv[1], "add") == 0) {
        if (argc != 5) print_usage_and_fail();
        request.command = overlay_add;
        request.type = find_overlay_type(argv[2]);
        // Names longer than the driver's 15 characters are cut.
        copy_text_bounded(request.lower_name, argv[3], sizeof request.lower_name);
        copy_text_bounded(request.name, argv[4], sizeof request.name);
        named = argv[2];
    } else if (strcasecmp(argv[1], "rem") == 0) {
        if (argc != 3) print_usage_and_fail();
        request.command = overlay_remove;
        copy_text_bounded(request.name, argv[2], sizeof request.name);
        named = "rem";
    } else {
        print_usage_and_fail();
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || send_overlay_request(fd, &request) < 0)
        fatal_errno("socket or ioctl error for %s", named);
    close(fd);
    return 0;
}
