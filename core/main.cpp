// Program entry: pick the applet from the name we were started under.
#include <unistd.h>
#include <cerrno>

#include "core/applets.h"
#include "core/messages.h"
#include "core/paths.h"

int main(int argc, char** argv) {
    (void)errno;   // the error-number location is thread-local and fixed
    if (argc < 1 || !argv[0]) fatal_message("started without an argument vector");
    const char* name = argv[0];
    if (name[0] == '-') ++name;   // login shell
    current_applet = path_last_component(name);
    saved_real_uid = getuid();
    multi_call_dispatch(current_applet, argv);
    fatal_message("applet not found");
}
