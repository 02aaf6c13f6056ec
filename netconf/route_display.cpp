// The routing table listing of route and netstat -r.
#include "netconf/routes.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/messages.h"
#include "core/sockaddr.h"
#include "netconf/kernel.h"

namespace {

// Reads the kernel's routing table as text and prints one aligned row for each route that is up.
// After the heading is skipped, the loop parses eleven fields per line, turns the flag bits into
// letters with route_flags_text, gets texts for both addresses and picks the last columns by
// extended. The loop is left only at the end of the file; a line that does not parse ends the
// program with a message.
void route_flags_text(unsigned flags, char* text) {
    *text++ = flags & RTF_REJECT ? '!' : 'U';
    static const struct {
        unsigned short mask;
        char letter;
    } letters[] = {{RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'}, {RTF_REINSTATE, 'R'},
                   {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'}};
    for (const auto& l : letters)
        if (flags & l.mask) *text++ = l.letter;
    *text = '\0';
}

}  // namespace

void show_routes(bool numeric, bool extended) {
    FILE* file = open_kernel_table(table_routes);
    if (!file) fatal_errno("can't open '%s'", kernel_table_path(table_routes));
    printf("Kernel IP routing table\n"
           "Destination     Gateway         Genmask         Flags %s Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    // The suppressed conversion stores nothing, so a skipped heading gives 0 and only a failure to
    // read gives a negative result.
    if (fscanf(file, "%*[^\n]\n") < 0) fatal_message("fscanf");
    int display = numeric ? 0x0FFF : 0;
    for (;;) {
        char device[64];
        unsigned destination, gateway, flags, mask;
        int references, use, metric, mss, window, irtt;
        int n = fscanf(file, "%63s%x%x%X%d%d%d%x%d%d%d\n", device, &destination, &gateway,
                       &flags, &references, &use, &metric, &mask, &mss, &window, &irtt);
        if (n != 11) {
            if (n == EOF && !ferror(file)) break;
            fatal_message("fscanf");
        }
        if (!(flags & RTF_UP)) continue;
        // Holds the leading U or !, up to five letters and the final zero: 7 bytes at most.
        char flags_text[8];
        route_flags_text(flags, flags_text);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = destination;
        char* destination_text = ipv4_to_name_cached(&address, display | 0x8000, mask);
        address.sin_addr.s_addr = gateway;
        char* gateway_text = ipv4_to_name_cached(&address, display | 0x4000, mask);
        struct in_addr mask_address = {mask};
        printf("%-15.15s %-15.15s %-16s%-6s", destination_text, gateway_text,
               inet_ntoa(mask_address), flags_text);
        if (extended)
            printf("%5d %-5d %6d %s\n", mss, window, irtt, device);
        else
            printf("%-6d %-2d %7d %s\n", metric, references, use, device);
        free(destination_text);
        free(gateway_text);
    }
    fclose(file);
}
