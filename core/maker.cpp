// Our own stand-in for the gateway maker's utility library: the same two
// operations with the contracts the applets rely on.
#include "core/maker.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t command_line_limit = 128;   // terminator included
constexpr size_t max_words = command_line_limit / 2 + 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits `line` in place into words at blanks; false when there are none.
bool split_words(char* line, char* words[max_words]) {
    size_t count = 0;
    for (char* p = line; *p;) {
        while (is_blank(*p)) *p++ = '\0';
        if (!*p) break;
        words[count++] = p;
        while (*p && !is_blank(*p)) ++p;
    }
    words[count] = nullptr;
    return count > 0;
}

}  // namespace

int WZT_UTIL_ForkProcess(const char* command, int, int, int* status) {
    *status = -1;
    size_t length = strnlen(command, command_line_limit);
    if (length >= command_line_limit) return -1;
    char line[command_line_limit];
    memcpy(line, command, length + 1);
    char* words[max_words];
    if (!split_words(line, words)) return -1;

    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(words[0], words);
        _exit(127);
    }
    int wait_status;
    while (waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(wait_status))
        *status = WEXITSTATUS(wait_status);
    else
        *status = 128 + WTERMSIG(wait_status);
    return 0;
}

int WZT_UTIL_GetSysTime(wzt_time* now) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = static_cast<int32_t>(ts.tv_sec);
    now->tv_usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}
