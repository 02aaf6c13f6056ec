// mount: attaches file systems, one given on the command line, one looked up
// in "/etc/fstab" (or "/proc/mounts" for a remount) or all of fstab; lists
// "/proc/mounts" without operands.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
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

// Turns the command line into one of several jobs: listing mounts, mounting a given pair, changing
// a mount's propagation, or mounting from a table. mount_main gathers the option words from "--x",
// -o, -r and -w into one text, which mount_option_flags later decodes. Except for propagation
// changes, mounting runs through mount_one, which settles flags and type, and try_mount, which
// makes the system call.
constexpr char mount_option_string[] = "o:t:rwanfvsi";
constexpr auto opt_r = option_bit(mount_option_string, 'r');
constexpr auto opt_w = option_bit(mount_option_string, 'w');
constexpr auto opt_a = option_bit(mount_option_string, 'a');
constexpr auto opt_t = option_bit(mount_option_string, 't');

constexpr char fstab_path[] = "/etc/fstab";
constexpr char mounts_path[] = "/proc/mounts";
constexpr unsigned long propagation_flags = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;
// For these operations the kernel does not use the file system type, so a single call does and the
// known types are not tried in turn.
constexpr unsigned long no_type_search = MS_BIND | MS_MOVE | MS_REMOUNT;
// The most failed entries -a can report without the status wrapping to 0.
constexpr int max_failure_status = 255;

// The pointers are borrowed: the strings must outlive the mount_one call that uses them.
struct mount_request {
    const char* device;
    const char* directory;
    const char* type;       // null: try the known types
    const char* options;
};

int try_mount(const mount_request& request, const char* type, unsigned long flags,
              const char* data) {
    // The -a markers are ours alone.
    flags &= ~(mount_flag_noauto | mount_flag_swap);
    // Runs at most twice, because the retry sets MS_RDONLY and the test below then fails. On -1
    // errno tells the caller why.
    for (;;) {
        if (mount(request.device, request.directory, type, flags, data) == 0) return 0;
        if ((errno == EACCES || errno == EROFS) && !(flags & MS_RDONLY)) {
            // mount_option_flags starts with MS_SILENT set, so the warning appears only when the
            // options hold "loud".
            if (!(flags & MS_SILENT))
                warn_message("%s is write-protected, mounting read-only", request.device);
            flags |= MS_RDONLY;
            continue;
        }
        // Lack of privilege would fail for the other types and entries too, so it ends the run
        // instead of counting as one failure.
        if (errno == EPERM) fatal_message("permission denied. (are you root?)");
        return -1;
    }
}

bool names_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int mount_one(const mount_request& request, bool ignore_busy) {
    char* data = nullptr;
    unsigned long flags = mount_option_flags(request.options, &data);
    const char* type = request.type && strcmp(request.type, "auto") != 0 ? request.type : nullptr;
    // A directory given as the device with no type, or with "auto", becomes a bind mount: "mount
    // /srv /mnt" needs no "bind" option.
    if (!type && !(flags & no_type_search) && names_directory(request.device)) flags |= MS_BIND;
    int rc = -1;
    if (type || (flags & no_type_search)) {
        rc = try_mount(request, type, flags, data);
    } else {
        // If the type list is empty, no call sets errno, and this value is what gets reported.
        // Otherwise the error shown is that of the last type tried.
        errno = ENODEV;
        for (const string_list* t = filesystem_type_list(); t && rc != 0; t = t->next)
            rc = try_mount(request, t->text, flags, data);
    }
    // free and the calls after it may change errno, which both the busy test and warn_errno depend
    // on.
    int saved = errno;
    free(data);
    if (rc == 0 || (ignore_busy && saved == EBUSY)) return 0;
    errno = saved;
    warn_errno("mounting %s on %s failed", request.device, request.directory);
    return -1;
}

// Arguments "--x" leave the vector; their text x joins the options.
char* take_long_options(char** argv) {
    char* options = nullptr;
    char** out = argv + 1;
    for (char** in = argv + 1; *in; ++in) {
        if (strncmp(*in, "--", 2) == 0)
            options = append_mount_options(options, *in + 2);
        else
            *out++ = *in;
    }
    *out = nullptr;
    return options;
}

// Here the type must equal the entry's type as a whole; lists and the "no" prefix are understood
// by mount_all, through fstype_matches.
int list_mounts(const char* type) {
    FILE* table = setmntent(mounts_path, "r");
    if (!table) fatal_message("no %s", mounts_path);
    mount_entry entry{};
    while (read_mount_entry(table, &entry))
        if (!type || strcmp(entry.type, type) == 0)
            printf("%s on %s type %s (%s)\n", entry.device, entry.directory, entry.type,
                   entry.options);
    release_mount_entry(&entry);
    endmntent(table);
    return 0;
}

bool carries_skip_marker(const char* options) {
    return mount_option_flags(options, nullptr) & (mount_flag_noauto | mount_flag_swap);
}

int mount_all(FILE* table, const char* types) {
    int failed = 0;
    mount_entry entry{};
    while (read_mount_entry(table, &entry)) {
        // A null types matches each entry. Skipped entries do not count as failures.
        if (!fstype_matches(entry.type, types) || carries_skip_marker(entry.options)) continue;
        mount_request request{entry.device, entry.directory, entry.type, entry.options};
        // Under -a a busy mount point is taken as already mounted, so running it again over a
        // mounted table is not an error.
        if (mount_one(request, true) != 0 && failed < max_failure_status) ++failed;
    }
    release_mount_entry(&entry);
    return failed;
}

int mount_looked_up(FILE* table, const char* table_path, const char* operand,
                    const char* options) {
    char* canonical = canonical_path(operand);
    mount_entry entry{};
    mount_request found{};
    char* kept = nullptr;   // the matching line's fields, kept past the scan
    while (read_mount_entry(table, &entry)) {
        // The scan goes on after a match, so the last matching line wins. In "/proc/mounts" that
        // is the newest of several mounts on one directory. canonical is null when the current
        // directory can't be read, and then just the operand as typed is compared.
        bool match = strcmp(entry.device, operand) == 0 ||
                     strcmp(entry.directory, operand) == 0 ||
                     (canonical && (strcmp(entry.device, canonical) == 0 ||
                                    strcmp(entry.directory, canonical) == 0));
        if (!match) continue;
        free(kept);
        // The fields of entry point into its line. Taking the line over keeps found valid while
        // the scan reads on and after the entry is released.
        kept = entry.line;
        found = {entry.device, entry.directory, entry.type, entry.options};
        entry.line = nullptr;   // now owned by kept
    }
    release_mount_entry(&entry);
    free(canonical);
    if (!kept) fatal_message("can't find %s in %s", operand, table_path);
    // append_mount_options may free or move its first argument, so it gets a copy and not the text
    // inside kept. A table line with "ro,nosuid" and a command line "rw" give "ro,nosuid,rw",
    // which decodes as writable.
    char* merged = append_mount_options(checked_strdup(found.options), options);
    found.options = merged;
    int rc = mount_one(found, false);
    free(merged);
    free(kept);
    return rc;
}

}  // namespace

int mount_main(int, char** argv) {
    // Must come before parse_command_options, so that "--bind" is already out of the vector and
    // counts as the option word "bind".
    char* options = take_long_options(argv);
    string_list* o_lists = nullptr;
    char* type = nullptr;
    uint32_t opts = parse_command_options(argv, mount_option_string, "o::", &o_lists, &type);
    for (string_list* o = o_lists; o; o = o->next) options = append_mount_options(options, o->text);
    if (opts & opt_r) options = append_mount_options(options, "ro");
    if (opts & opt_w) options = append_mount_options(options, "rw");
    char** operands = argv + optind;
    int count = 0;
    while (operands[count]) ++count;
    if (count > 2) print_usage_and_fail();
    if (count == 0 && !(opts & opt_a)) return list_mounts(opts & opt_t ? type : nullptr);
    if (count == 2) {
        mount_request request{operands[0], operands[1], type, options};
        return mount_one(request, false) == 0 ? 0 : 255;
    }
    unsigned long flags = mount_option_flags(options, nullptr);
    // Propagation changes apply to an existing mount point, and the kernel ignores device, type
    // and data for them. The recursive words such as "rshared" hold these bits too and so come
    // here.
    if (count == 1 && (flags & propagation_flags)) {
        if (mount("", operands[0], "", flags & ~(mount_flag_noauto | mount_flag_swap), "") != 0)
            fatal_errno_text(operands[0]);
        return 0;
    }
    // A remount starts from the options now in force, which "/proc/mounts" shows even for mounts
    // that fstab does not name.
    const char* table_path = flags & MS_REMOUNT ? mounts_path : fstab_path;
    FILE* table = setmntent(table_path, "r");
    if (!table) fatal_errno("cannot read %s", table_path);
    // With -a the exit status is the number of failed entries; a single lookup gives 0 or 255.
    int status = opts & opt_a ? mount_all(table, type)
                              : (mount_looked_up(table, table_path, operands[0], options) == 0
                                     ? 0 : 255);
    endmntent(table);
    return status;
}
