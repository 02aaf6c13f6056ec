// rm: removes files and, with -r, directory trees.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "fileutils/tree.h"
#include "fileutils/tree_open.h"

namespace {

// Turns the options into removal flags and passes the operands one by one to remove_path. An
// operand whose last component is "." or ".." is refused first, and a refusal or failure makes the
// exit status 1 without stopping the later operands.
constexpr char rm_option_string[] = "fiRr";
constexpr auto opt_f = option_bit(rm_option_string, 'f');
constexpr auto opt_i = option_bit(rm_option_string, 'i');
constexpr auto opt_R_or_r = option_bits(rm_option_string, "Rr");

}  // namespace

int rm_main(int argc, char** argv) {
    uint32_t opts = parse_command_options(argv, rm_option_string, "f-i:i-f");
    unsigned flags = 0;
    if (opts & opt_f) flags |= remove_force;
    if (opts & opt_i) flags |= remove_ask_first;
    if (opts & opt_R_or_r) flags |= remove_recurse;
    if (optind == argc) {
        // With -f an empty operand list is a success, not a usage error.
        if (flags & remove_force) return 0;
        print_usage_and_fail();
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        char* copy = checked_strdup(argv[i]);
        const char* last = path_last_component_strip(copy);
        // Decided before the copy is freed, since the component may lie inside it.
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
