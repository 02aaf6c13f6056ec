// umount: detaches file systems by mount point or device, or all of
// "/proc/mounts", with lazy, forced and read-only fallbacks.
#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mntent.h>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "system/mount_options.h"
#include "system/mount_table.h"

namespace {

// Detaches mounts by walking the mount table or by taking operands one at a time. The table is
// read once into a list, newest mount first, and the main loop keeps a position in it: a set
// position supplies the target directory, an empty one takes the next operand and looks it up. A
// failed target only marks the exit code, and the loop carries on.
constexpr char umount_option_string[] = "flDnravdt:i";
constexpr auto opt_f = option_bit(umount_option_string, 'f');
constexpr auto opt_l = option_bit(umount_option_string, 'l');
constexpr auto opt_r = option_bit(umount_option_string, 'r');
constexpr auto opt_a = option_bit(umount_option_string, 'a');
constexpr auto opt_t = option_bit(umount_option_string, 't');

constexpr char mounts_path[] = "/proc/mounts";

struct mounted {
    mounted* next;       // the one mounted before
    char* device;
    char* directory;
};

// "/proc/mounts" newest first, only the types the list matches.
mounted* read_mounted(const char* types, bool required) {
    FILE* table = setmntent(mounts_path, "r");
    if (!table) {
        if (required) fatal_message("cannot open %s", mounts_path);
        return nullptr;
    }
    mounted* head = nullptr;
    mount_entry entry{};
    while (read_mount_entry(table, &entry)) {
        if (!fstype_matches(entry.type, types)) continue;
        // The strings are copied because the next read frees the line the entry points into.
        mounted* m = static_cast<mounted*>(checked_alloc(sizeof *m));
        *m = {head, checked_strdup(entry.device), checked_strdup(entry.directory)};
        // Prepending reverses the table's order, so -a tries later mounts first: a table listing /
        // and then /home gives /home, then /.
        head = m;
    }
    release_mount_entry(&entry);
    endmntent(table);
    return head;
}

void release_mounted(mounted* m) {
    while (m) {
        mounted* next = m->next;
        free(m->device);
        free(m->directory);
        free(m);
        m = next;
    }
}

mounted* find_mounted(mounted* from, const char* text, bool by_directory) {
    for (mounted* m = from; m; m = m->next)
        if (strcmp(m->device, text) == 0 || (by_directory && strcmp(m->directory, text) == 0))
            return m;
    return nullptr;
}

// The absolute real path of an operand, or the operand as given when it
// cannot be resolved (a device name such as "none", a vanished directory).
char* resolved_operand(const char* operand) {
    char* resolved = realpath(operand, nullptr);
    return resolved ? resolved : checked_strdup(operand);
}

// True when the target ended up unmounted (or, with -r, read-only).
bool unmount_target(const char* target, const mounted* entry, uint32_t opts) {
    if (umount(target) == 0) return true;
    // Saved at once, since the calls below may change errno before it is tested and reported.
    int error = errno;
    if (opts & (opt_l | opt_f)) {
        // Lazy detaching wins when both -l and -f are given.
        if (umount2(target, opts & opt_l ? MNT_DETACH : MNT_FORCE) == 0) return true;
        error = errno;
        warn_message("forced umount of %s failed!", target);
    }
    // The remount needs the device from the table, so a target without an entry skips it; the busy
    // test judges the latest attempt.
    if ((opts & opt_r) && error == EBUSY && entry) {
        if (mount(entry->device, target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            warn_message("%s busy - remounted read-only", entry->device);
            return true;
        }
        warn_message("cannot remount %s read-only", entry->device);
    }
    errno = error;
    warn_errno("cannot umount %s", target);
    return false;
}

}  // namespace

int umount_main(int, char** argv) {
    char* types = nullptr;
    uint32_t opts = parse_command_options(argv, umount_option_string, nullptr, &types);
    char** operands = argv + optind;
    bool from_list = opts & (opt_a | opt_t);
    if (!from_list && !*operands) print_usage_and_fail();
    // Only -a makes an unreadable table fatal; otherwise the list stays empty and operands can
    // still be tried.
    mounted* list = read_mounted(opts & opt_t ? types : nullptr, opts & opt_a);
    mounted* position = from_list ? list : nullptr;
    bool any_failed = false;
    for (;;) {
        const char* target;
        char* remembered;
        if (position) {
            target = position->directory;
            remembered = checked_strdup(position->directory);
        } else {
            // With -a the end of the list ends the run, and operands are ignored.
            if ((opts & opt_a) || !*operands) break;
            remembered = resolved_operand(*operands++);
            // A device operand is turned into its mount point: /dev/sdb1 mounted on /mnt gives the
            // target /mnt. Of several mounts on one directory the newest is found.
            position = find_mounted(list, remembered, true);
            target = position ? position->directory : remembered;
        }
        if (!unmount_target(target, position, opts)) any_failed = true;
        // Moving on from the entry just tried, even after a failure, keeps the loop from repeating
        // it.
        if (position)
            position = opts & opt_a ? position->next : find_mounted(position->next, remembered,
                                                                    false);
        free(remembered);
    }
    release_mounted(list);
    return any_failed ? 1 : 0;
}
