// rm: removes files and, with -r, directory trees.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "core/messages.h"
#include "core/options.h"
#include "fileutils/tree.h"
#include "fileutils/tree_open.h"

int rm_main(int argc, char** argv) {
    option_rules = "f-i:i-f";
    uint32_t opts = parse_command_options(argv, "fiRr");
    unsigned flags = 0;
    if (opts & 1) flags |= remove_force;
    if (opts & 2) flags |= remove_ask_first;
    if (opts & (4 | 8)) flags |= remove_recurse;
    if (optind == argc) {
        if (flags & remove_force) return 0;
        print_usage_and_fail();
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        char* copy = checked_strdup(argv[i]);
        const char* last = path_last_component_strip(copy);
        bool dots = is_dot_entry(last);
        free(copy);
        if (dots) {
            warn_message("cannot remove '.' or '..'");
            status = 1;
        } else if (remove_path(argv[i], flags) < 0) {
            status = 1;
        }
    }
    return status;
}
