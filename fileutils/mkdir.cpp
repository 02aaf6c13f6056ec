// mkdir: makes directories, with -p their parents as well.
#include <sys/stat.h>
#include <unistd.h>

#include "core/applets.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "fileutils/mode.h"

namespace {

// Creates each operand as a directory through make_directory, carrying on after a failure and
// reporting it in the exit status.
constexpr char mkdir_option_string[] = "m:p";
constexpr auto opt_m = option_bit(mkdir_option_string, 'm');
constexpr auto opt_p = option_bit(mkdir_option_string, 'p');

}  // namespace

int mkdir_main(int argc, char** argv) {
    char* mode_text = nullptr;
    uint32_t opts = parse_command_options(argv, mkdir_option_string, nullptr, &mode_text);
    // -1 stands for no -m given.
    long mode = -1;
    if (opts & opt_m) {
        // Symbolic modes are changes applied to 0777, so u-w yields 0577. The text is parsed
        // before any directory is made.
        mode_t m = 0777;
        if (!parse_mode(mode_text, &m)) fatal_message("invalid mode '%s'", mode_text);
        mode = m;
    }
    if (optind == argc) print_usage_and_fail();
    int status = 0;
    for (int i = optind; i < argc; ++i)
        if (make_directory(argv[i], mode, opts & opt_p) != 0) status = 1;
    return status;
}
