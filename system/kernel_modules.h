#pragma once
// Loading and removing kernel modules.  The two kernel calls go through
// kernel_module_calls, the seam where tests put recorders in place of a
// kernel that has no module support.
#include <cstddef>

struct module_call_table {
    // Both return 0, or -1 with errno set, as the system calls do.
    int (*load)(const void* image, unsigned long length, const char* parameters);
    int (*remove)(const char* name, unsigned flags);   // name may be null (all unused)
};
extern module_call_table kernel_module_calls;

// The longest module name the kernel takes.
constexpr size_t max_module_name = 55;

// The parameter text of insmod: "word " per operand, "\"word\" " when the
// operand holds a blank; malloc'd ("" without operands).
char* module_parameter_text(char* const* operands);
// The reason shown when loading failed with this error number.
const char* module_load_failure(int error);
// The module named by a path or name: its last component up to the first
// ".", "-" turned into "_".  False when that is longer than the kernel takes.
bool module_name_of(const char* operand, char (&name)[max_module_name + 1]);
