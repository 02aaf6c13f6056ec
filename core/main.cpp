// Program entry: pick the applet from the name we were started under.
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "core/applets.h"
#include "core/messages.h"
#include "core/paths.h"

// The C++ runtime's default handler for an uncaught exception names the
// exception's type through the whole demangler, which the static runtime
// would link in for it alone (45 KB of the MIPS binary).  An exception that
// escapes is a fault either way: it ends the run with SIGABRT, unnamed.
namespace __gnu_cxx {
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx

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
