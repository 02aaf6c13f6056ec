// insmod: loads one kernel module file with its parameters.
#include <cerrno>
#include <cstdlib>

#include "core/applets.h"
#include "core/io.h"
#include "core/messages.h"
#include "system/kernel_modules.h"

// Joins the operands after the file name into one parameter text, reads the module file into
// memory and passes both to kernel_module_calls.load, whose errno picks the reason shown on
// failure.
int insmod_main(int argc, char** argv) {
    if (argc < 2) print_usage_and_fail();
    const char* file = argv[1];
    char* parameters = module_parameter_text(argv + 2);
    size_t length = 2147483647;
    char* image = read_whole_file(file, &length);
    if (kernel_module_calls.load(image, length, parameters) != 0)
        fatal_message("cannot insert '%s': %s", file, module_load_failure(errno));
    free(image);
    free(parameters);
    return 0;
}
