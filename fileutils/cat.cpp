// cat: copies files (or standard input, "-") to standard output.
#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include "core/checked.h"
#include "core/io.h"
#include "core/options.h"

namespace {

// Copies each named file to descriptor 1 in order; one that fails sets the exit status to 1 and
// the rest are still copied.
int cat_files(char** names) {
    int status = 0;
    for (; *names; ++names) {
        bool is_stdin = strcmp(*names, "-") == 0;
        int fd = is_stdin ? 0 : open_or_warn(*names, O_RDONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if (copy_fd(fd, 1, 0) < 0) status = 1;
        // Standard input stays open, so a second "-" still has a valid descriptor.
        if (!is_stdin) close(fd);
    }
    return status;
}

}  // namespace

int cat_main(int argc, char** argv) {
    parse_command_options(argv, "u", nullptr);   // -u: output is unbuffered anyway
    static char dash[] = "-";
    static char* only_stdin[] = {dash, nullptr};
    return cat_files(optind < argc ? argv + optind : only_stdin);
}
