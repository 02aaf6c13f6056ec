// The firmware image head check and the payload write that feeds it: the
// first 1024 bytes of a download go to the upgrade tool before the rest is
// accepted.
#include "transfer/headcheck.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "core/io.h"
#include "core/maker.h"
#include "core/messages.h"

namespace {

constexpr size_t head_size = 1024;
constexpr size_t command_line_size = 128;   // terminator included

const char* image_check_argument;
size_t image_head_collected;                 // head_size + 1 once the check has run
unsigned char image_head_buffer[head_size];

// The argument must reach the tool as one whole word of the command line.
bool usable_argument(const char* argument) {
    if (!*argument) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argument); *p; ++p)
        if (*p <= ' ' || *p == 0x7F) return false;
    return true;
}

// The head goes to a fresh file of our own: whatever was at the path before
// (a link planted by someone else included) is removed first.
bool write_head_file() {
    unlink(image_head_file);
    int fd = open(image_head_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, image_head_buffer, head_size) == static_cast<ssize_t>(head_size);
    return close(fd) == 0 && written;
}

bool upgrade_tool_accepts() {
    char command[command_line_size];
    int length = snprintf(command, sizeof command, "upg -v -f %s -c %s", image_head_file,
                          image_check_argument);
    if (length < 0 || static_cast<size_t>(length) >= sizeof command ||
        !usable_argument(image_check_argument))
        return false;
    int status = 0;
    WZT_UTIL_ForkProcess(command, -1, 0, &status);
    return status == 0;
}

}  // namespace

void set_image_check(const char* argument) {
    image_check_argument = argument;
    image_head_collected = 0;
}

int image_head_check(const void* bytes, size_t count) {
    if (!image_check_argument || image_head_collected > head_size) return 0;
    size_t take = head_size - image_head_collected;
    if (take > count) take = count;
    if (take) memcpy(image_head_buffer + image_head_collected, bytes, take);
    image_head_collected += take;
    if (image_head_collected < head_size) return 0;

    image_head_collected = head_size + 1;
    if (!write_head_file()) return -1;
    bool accepted = upgrade_tool_accepts();
    fputs(accepted ? "head check ok .\n" : "head check error.\n", stdout);
    fflush(stdout);
    return accepted ? 0 : -1;
}

void remove_image_head_file() { unlink(image_head_file); }

void checked_write(int fd, const void* buf, size_t len) {
    if (image_head_check(buf, len) == -1) {
        remove_image_head_file();
        fatal_message("format error.");
    }
    if (len != 0 && write_all(fd, buf, len) != static_cast<ssize_t>(len)) fatal_message("short write");
}
