// usleep: pauses for a number of microseconds.
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/messages.h"
#include "core/numbers.h"
#include "core/options.h"

namespace {

// Pauses for the number of microseconds in the argument and, if usleep fails, prints the system's
// error text through a variadic helper and ends with failure.
[[noreturn]] void fatal_with_error_text_only(int unused, ...) {
    va_list args;
    va_start(args, unused);
    emit_message("", args, strerror(errno));
    va_end(args);
    fail_exit();
}

}  // namespace

int usleep_main(int, char** argv) {
    parse_command_options(argv, "", "=1");
    if (usleep(parse_unsigned(argv[optind])) != 0) fatal_with_error_text_only(0);
    return 0;
}
