// echo: prints its arguments; "-l TEXT" also stamps TEXT into the
// boot-tracking log that start-up scripts use to record their progress.
#include "fileutils/echo.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "core/maker.h"
#include "core/plain_file.h"
#include "core/text.h"

namespace {

// One line per entry, appended in one write and closed at once.  The boot
// scripts run as root: anything but a plain file at the path (a link, a FIFO
// that would stall the boot) is skipped, silently as echo must be.
void stamp_boot_track(const char* text) {
    int fd = open_plain_file(boot_track_log, O_APPEND);
    if (fd < 0) return;
    wzt_time now{};
    WZT_UTIL_GetSysTime(&now);
    char stamp[64];
    int len = snprintf(stamp, sizeof stamp, "[tv_sec:%03ld tv_usec:%06ld] ",
                       static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
    struct iovec parts[3] = {{stamp, static_cast<size_t>(len)},
                             {const_cast<char*>(text), strlen(text)},
                             {const_cast<char*>("\r\n"), 2}};
    ssize_t ignored = writev(fd, parts, 3);
    (void)ignored;
    close(fd);
}

// "-" followed by one or more of n, e, E.
bool is_option_word(const char* arg) {
    if (arg[0] != '-' || !arg[1]) return false;
    return strspn(arg + 1, "neE") == strlen(arg + 1);
}

// Prints one argument with escapes; false when "\c" ends all output.
bool print_escaped(const char* p) {
    while (*p) {
        if (*p != '\\') {
            putchar(*p++);
            continue;
        }
        ++p;
        if (*p == 'c') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '7') ++p;
        putchar(parse_backslash_escape(&p));
    }
    return true;
}

}  // namespace

int echo_main(int argc, char** argv) {
    char** arg = argv + 1;
    if (argc > 2 && strcmp(argv[1], "-l") == 0) {
        stamp_boot_track(argv[2]);
        ++arg;
    }
    if (fcntl(1, F_GETFL) < 0) return -1;

    bool line_end = true, escapes = false;
    for (; *arg && is_option_word(*arg); ++arg) {
        if (strchr(*arg, 'n')) line_end = false;
        if (strchr(*arg, 'e')) escapes = true;
    }
    for (bool first = true; *arg; ++arg, first = false) {
        if (!first) putchar(' ');
        if (!escapes) {
            fputs(*arg, stdout);
        } else if (!print_escaped(*arg)) {
            return fflush(stdout) == 0 ? 0 : -1;
        }
    }
    if (line_end) putchar('\n');
    return fflush(stdout) == 0 ? 0 : -1;
}
