// mknod: makes FIFOs and device nodes.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/applets.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "fileutils/mode.h"

namespace {

// Creates one node from a name, a type letter and, for devices, a major and a minor number. Mode,
// operand count and number ranges are all checked before mknod is called.
constexpr char mknod_option_string[] = "m:";
constexpr auto opt_m = option_bit(mknod_option_string, 'm');

}  // namespace

int mknod_main(int argc, char** argv) {
    char* mode_text = nullptr;
    uint32_t opts = parse_command_options(argv, mknod_option_string, nullptr, &mode_text);
    // Without -m the process's umask still trims this value; with -m it is the base that symbolic
    // changes start from.
    mode_t mode = 0666;
    if (opts & opt_m) {
        // A bad mode must not leave a node with some other mode behind.
        if (!parse_mode(mode_text, &mode)) fatal_message("invalid mode: %s", mode_text);
        umask(0);   // the mode given applies exactly
    }
    char** operands = argv + optind;
    int count = argc - optind;
    if (count < 2) print_usage_and_fail();
    mode_t type;
    switch (operands[1][0]) {
        case 'p': type = S_IFIFO; break;
        case 'c': case 'u': type = S_IFCHR; break;
        case 'b': type = S_IFBLK; break;
        default: print_usage_and_fail();
    }
    dev_t device = 0;
    if (type == S_IFIFO) {
        // A FIFO takes a name and a type only; a device needs exactly two numbers more.
        if (count != 2) print_usage_and_fail();
    } else {
        if (count != 4) print_usage_and_fail();
        // The limits are the largest 12-bit and 20-bit values, the ranges Linux gives to major and
        // minor numbers.
        unsigned major_number = parse_decimal_range(operands[2], 0, 4095);
        unsigned minor_number = parse_decimal_range(operands[3], 0, 1048575);
        device = makedev(major_number, minor_number);
    }
    if (mknod(operands[0], (mode & 07777) | type, device) != 0) fatal_errno("%s", operands[0]);
    return 0;
}
