// mkdir: makes directories, with -p their parents as well.
#include <sys/stat.h>
#include <unistd.h>

#include "core/applets.h"
#include "core/convert.h"
#include "core/messages.h"
#include "core/options.h"
#include "fileutils/mode.h"

int mkdir_main(int argc, char** argv) {
    char* mode_text = nullptr;
    uint32_t opts = parse_command_options(argv, "m:p", &mode_text);
    long mode = -1;
    if (opts & 1) {
        mode_t m = 0777;
        if (!parse_mode(mode_text, &m)) fatal_message("invalid mode '%s'", mode_text);
        mode = m;
    }
    if (optind == argc) print_usage_and_fail();
    int status = 0;
    for (int i = optind; i < argc; ++i)
        if (make_directory(argv[i], mode, opts & 2) != 0) status = 1;
    return status;
}
