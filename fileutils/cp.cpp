// cp: copies files and directory trees.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "core/applets.h"
#include "core/checked.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "fileutils/tree.h"

namespace {

// -a, -r, -P, -H and -L only imply the others.
constexpr char cp_option_string[] = "pdRfilsarPHL";
constexpr auto opt_p = option_bit(cp_option_string, 'p');
constexpr auto opt_d = option_bit(cp_option_string, 'd');
constexpr auto opt_R = option_bit(cp_option_string, 'R');
constexpr auto opt_f = option_bit(cp_option_string, 'f');
constexpr auto opt_i = option_bit(cp_option_string, 'i');
constexpr auto opt_l = option_bit(cp_option_string, 'l');
constexpr auto opt_s = option_bit(cp_option_string, 's');

unsigned copy_flags_from(uint32_t opts) {
    unsigned flags = 0;
    if (opts & opt_p) flags |= copy_keep_attributes;
    // -d is the one option here that takes a flag away: links are followed unless it is given.
    // cp_main chooses lstat over stat by the same bit, so the examination of a lone source and the
    // copy itself agree about links.
    if (!(opts & opt_d)) flags |= copy_follow_links;
    if (opts & opt_R) flags |= copy_recurse;
    if (opts & opt_f) flags |= copy_force;
    if (opts & opt_i) flags |= copy_ask_first;
    if (opts & opt_l) flags |= copy_as_hard_link;
    if (opts & opt_s) flags |= copy_as_symlink;
    // Without -f an existing destination is replaced only after a yes.
    if (!(opts & opt_f)) flags |= copy_ask_first;
    return flags;
}

}  // namespace

int cp_main(int argc, char** argv) {
    uint32_t opts = parse_command_options(argv, cp_option_string, "-2:l--s:s--l:Pd:rRd:Rd:apdR");
    unsigned flags = copy_flags_from(opts);
    char** sources = argv + optind;
    // The last operand is the target and is not counted as a source.
    int source_count = argc - optind - 1;
    char* target = argv[argc - 1];

    // With several sources this stays false, so each one is copied below the target under its own
    // last component: a/x and b/y with target t become t/x and t/y. Only a lone source can have
    // the target as its exact destination.
    bool target_is_destination = false;
    if (source_count == 1) {
        struct stat source_st, target_st;
        int source_kind = path_kind(sources[0], &source_st, opts & opt_d ? lstat : stat);
        if (source_kind < 0) return 1;
        int target_kind = path_kind(target, &target_st, stat);
        if (target_kind < 0) return 1;
        target_is_destination = (source_kind != 3 && target_kind != 3) ||
                                ((opts & opt_R) && source_kind == 3 && target_kind == 0);
    }

    int status = 0;
    for (int i = 0; i < source_count; ++i) {
        char* destination = target;
        if (!target_is_destination) {
            // The last component is worked out on a private copy, so that the operand reaches
            // copy_path as it was typed.
            char* last = checked_strdup(sources[i]);
            destination = join_path(target, path_last_component_strip(last));
            free(last);
        }
        // A failed copy is remembered in the status, and the remaining sources are still tried.
        if (copy_path(sources[i], destination, flags) < 0) status = 1;
        // Only a joined path is heap memory; the target itself belongs to argv and must not be
        // freed.
        if (destination != target) free(destination);
    }
    return status;
}
