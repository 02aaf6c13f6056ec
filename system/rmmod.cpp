// rmmod: unloads kernel modules by name (or by their file's name).
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "core/applets.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "system/kernel_modules.h"

namespace {

constexpr char rmmod_option_string[] = "wfa";
constexpr auto opt_w = option_bit(rmmod_option_string, 'w');
constexpr auto opt_f = option_bit(rmmod_option_string, 'f');
constexpr auto opt_a = option_bit(rmmod_option_string, 'a');

}  // namespace

int rmmod_main(int, char** argv) {
    uint32_t opts = parse_command_options(argv, rmmod_option_string, nullptr);
    // The kernel reads O_NONBLOCK as "do not wait" and O_TRUNC as "force".
    unsigned flags = O_EXCL | O_NONBLOCK;
    if (opts & opt_w) flags &= ~O_NONBLOCK;
    if (opts & opt_f) flags |= O_TRUNC;
    if (opts & opt_a) {
        // Without a name current kernels refuse with EFAULT: nothing to do.
        if (kernel_module_calls.remove(nullptr, flags) != 0 && errno != EFAULT)
            fatal_errno("rmmod");
        return 0;
    }
    char** operands = argv + optind;
    if (!*operands) print_usage_and_fail();
    bool failed = false;
    for (; *operands; ++operands) {
        char name[max_module_name + 1];
        if (!module_name_of(*operands, name)) {
            warn_message("%s: module name longer than %zu characters", *operands,
                         max_module_name);
            failed = true;
        } else if (kernel_module_calls.remove(name, flags) != 0) {
            warn_errno("%s", *operands);
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
