// chmod: changes file modes, with -R through whole trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "fileutils/mode.h"
#include "fileutils/tree.h"
#include "fileutils/tree_open.h"

namespace {

// Changes the mode of the entry the walk is at without following it should
// it have become a symbolic link since the walk looked at it: the entry is
// pinned with O_PATH, checked, and changed through its descriptor.
int change_mode_in_place(const struct stat& seen, mode_t mode) {
    int fd = openat(walk_position.dir_fd, walk_position.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now;
    int rc = -1;
    if (fstat(fd, &now) == 0) {
        if (!same_file(now, seen) || S_ISLNK(now.st_mode)) {
            errno = ESTALE;
        } else {
            char proc_path[32];
            snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
            rc = chmod(proc_path, mode);
            // Without /proc the name is all there is.
            if (rc != 0 && errno == ENOENT)
                rc = fchmodat(walk_position.dir_fd, walk_position.name, mode, 0);
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int chmod_one(const char* path, const struct stat* status, void* data, int depth) {
    const char* mode_text = static_cast<const char*>(data);
    struct stat st = *status;
    if (depth == 0) {
        if (stat(path, &st) != 0) {
            warn_errno("%s", path);
            return 0;
        }
    } else if (S_ISLNK(st.st_mode)) {
        return 1;
    }
    mode_t mode = st.st_mode;
    if (!parse_mode(mode_text, &mode)) fatal_message("invalid mode: %s", mode_text);
    int rc = depth == 0 ? chmod(path, mode & 07777) : change_mode_in_place(st, mode & 07777);
    if (rc != 0) {
        warn_errno("%s", path);
        return 0;
    }
    return 1;
}

constexpr char chmod_option_string[] = "R";
constexpr auto opt_R = option_bit(chmod_option_string, 'R');

}  // namespace

int chmod_main(int argc, char** argv) {
    // A mode such as "-w" is not an option: hide its "-" from the parser.
    char* hidden = nullptr;
    for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
        if (argv[i][1] != '-' && argv[i][1] != 'R') {
            hidden = argv[i];
            hidden[0] = 'a';
            break;
        }
    }
    uint32_t opts = parse_command_options(argv, chmod_option_string, "-2");
    if (hidden) hidden[0] = '-';

    char* mode_text = argv[optind];
    int status = 0;
    for (int i = optind + 1; i < argc; ++i)
        if (!walk_tree(argv[i], opts & opt_R ? unsigned{walk_recurse} : 0u, chmod_one, chmod_one, mode_text, 0))
            status = 1;
    return status;
}
