// makedevs: fills a root directory with the directories, fifos and device
// nodes of a device table, and sets owners and modes of existing files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/applets.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/users.h"

namespace {

constexpr unsigned max_table_number = 255;

struct table_line {
    char name[41];          // the "%40s" fields hold 40 characters and the NUL
    char type;
    unsigned mode;
    char user[41];
    char group[41];
    unsigned major, minor, start, increment, count;
};

// Fields read from one line; the missing ones keep their defaults.
int scan_table_line(const char* text, table_line* line) {
    *line = table_line{};
    line->mode = 0755;
    return sscanf(text, "%40s %c %o %40s %40s %u %u %u %u %u", line->name, &line->type,
                  &line->mode, line->user, line->group, &line->major, &line->minor,
                  &line->start, &line->increment, &line->count);
}

bool numbers_in_range(const table_line& line) {
    for (unsigned n : {line.major, line.minor, line.start, line.increment, line.count})
        if (n > max_table_number) return false;
    return true;
}

// A name may not climb out of the root directory.
bool has_parent_component(const char* name) {
    for (const char* p = name; *p;) {
        p += strspn(p, "/");
        size_t n = strcspn(p, "/");
        if (n == 2 && p[0] == '.' && p[1] == '.') return true;
        p += n;
    }
    return false;
}

// The table's names are relative to the root directory, the current one.
const char* below_root(const char* name) {
    name += strspn(name, "/");
    return *name ? name : ".";
}

int change_owner(const char* relative, uid_t uid, gid_t gid) {
    return fchownat(AT_FDCWD, relative, uid, gid, AT_SYMLINK_NOFOLLOW);
}

// Sets the mode of the node itself: a symbolic link planted at the name is
// refused instead of followed.  The node is pinned with O_PATH (opening a
// device node for real could start the device).
int change_mode(const char* relative, mode_t mode) {
    unique_fd node(open(relative, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return -1;
    struct stat st;
    if (fstat(node.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    char proc_path[32];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", node.get());
    int rc = chmod(proc_path, mode);
    // Early in the boot there may be no /proc: the name is all there is.
    if (rc != 0 && errno == ENOENT) rc = fchmodat(AT_FDCWD, relative, mode, 0);
    return rc;
}

struct line_context {
    int number;
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// False (warned) when the owner or the mode could not be set.
bool set_owner(const line_context& at, const char* path, const char* relative) {
    if (change_owner(relative, at.uid, at.gid) == 0) return true;
    warn_errno("line %d: chown failed for %s", at.number, path);
    return false;
}

bool set_mode(const line_context& at, const char* path, const char* relative) {
    if (change_mode(relative, at.mode) == 0) return true;
    warn_errno("line %d: chmod failed for %s", at.number, path);
    return false;
}

bool make_node(const line_context& at, const char* path, const char* relative, mode_t type,
               dev_t device, bool then_mode) {
    if (mknod(relative, at.mode | type, device) != 0) {
        warn_errno("line %d: cannot create node %s", at.number, path);
        return then_mode ? (set_mode(at, path, relative), false) : false;
    }
    bool ok = set_owner(at, path, relative);
    if (then_mode) ok = set_mode(at, path, relative) && ok;
    return ok;
}

bool make_node_range(const line_context& at, const table_line& line, const char* path,
                     const char* relative, mode_t type) {
    bool ok = true;
    for (unsigned i = line.start; i < line.count; ++i) {
        char* node_path = checked_format("%s%u", path, i);
        char* node_relative = checked_format("%s%u", relative, i);
        dev_t device = makedev(line.major, line.minor + i * line.increment - line.start);
        ok = make_node(at, node_path, node_relative, type, device, true) && ok;
        free(node_path);
        free(node_relative);
    }
    return ok;
}

mode_t node_type(char letter) {
    switch (letter) {
        case 'p': return S_IFIFO;
        case 'c': return S_IFCHR;
        case 'b': return S_IFBLK;
        default: return 0;
    }
}

// False when the line failed.
bool apply_line(const table_line& line, const char* root, int number) {
    line_context at{number, 0, 0, static_cast<mode_t>(line.mode)};
    at.gid = line.group[0] ? id_from_text(line.group, group_id_by_name) : getgid();
    at.uid = line.user[0] ? id_from_text(line.user, user_id_by_name) : getuid();
    char* path = join_path(root, line.name);
    const char* relative = below_root(line.name);
    bool ok = true;
    if (line.type == 'd') {
        ok = make_directory(relative, line.mode, true) == 0 && set_owner(at, path, relative) &&
             set_mode(at, path, relative);
    } else if (line.type == 'f') {
        struct stat st;
        bool found = lstat(relative, &st) == 0;
        if (!found || !S_ISREG(st.st_mode)) {
            // A link is not followed: only the file itself counts.
            if (found) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            warn_errno("line %d: regular file '%s' does not exist", number, path);
            ok = false;
        } else {
            ok = set_owner(at, path, relative) && set_mode(at, path, relative);
        }
    } else if (mode_t type = node_type(line.type)) {
        if (line.count > 0)
            ok = make_node_range(at, line, path, relative, type);
        else
            ok = make_node(at, path, relative, type, makedev(line.major, line.minor), false) &&
                 set_mode(at, path, relative);
    } else {
        warn_message("line %d: unsupported file type %c", number, line.type);
        ok = false;
    }
    free(path);
    return ok;
}

bool skipped_silently(const char* text) {
    return text[0] == '\0' || text[0] == '#' || text[0] == ' ' || text[0] == '\t';
}

}  // namespace

int makedevs_main(int, char** argv) {
    char* table_path = nullptr;
    parse_command_options(argv, "d:", nullptr, &table_path);
    const char* root = argv[optind];
    if (!root) fatal_message("root directory not specified");
    FILE* table = table_path ? checked_fopen(table_path, "r") : stdin;
    checked_chdir(root);
    umask(0);
    printf("rootdir=%s\n", root);
    if (table_path)
        printf("table='%s'\n", table_path);
    else
        puts("table=<stdin>");
    bool failed = false;
    int number = 0;
    while (char* text = read_stream_line(table)) {
        ++number;
        table_line line;
        int fields = scan_table_line(text, &line);
        bool valid = fields >= 2 && numbers_in_range(line);
        if (valid && line.name[0] != '#' && has_parent_component(line.name)) valid = false;
        if (!valid) {
            if (!skipped_silently(text)) {
                warn_message("line %d invalid: '%s'", number, text);
                failed = true;
            }
        } else if (line.name[0] != '#' && !apply_line(line, root, number)) {
            failed = true;
        }
        free(text);
    }
    if (table != stdin) fclose(table);
    fflush(stdout);
    return failed ? 1 : 0;
}
