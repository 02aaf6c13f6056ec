// Module names, parameter texts and the kernel's module calls.
#include "system/kernel_modules.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/checked.h"
#include "core/paths.h"

namespace {

// Wraps the kernel's module calls and prepares what they take. Callers reach the two system calls
// through the kernel_module_calls table, so replacing its pointers redirects them. The other
// functions build the parameter text, word the load errors and derive a module's name.
int system_load(const void* image, unsigned long length, const char* parameters) {
    return static_cast<int>(syscall(SYS_init_module, image, length, parameters));
}

int system_remove(const char* name, unsigned flags) {
    return static_cast<int>(syscall(SYS_delete_module, name, flags));
}

}  // namespace

module_call_table kernel_module_calls = {system_load, system_remove};

char* module_parameter_text(char* const* operands) {
    size_t size = 1;
    // Each operand may need two quotes and a blank, and the initial 1 is for the NUL. Operands a=1
    // and "b=x y" reserve 15 bytes and use 13.
    for (char* const* p = operands; *p; ++p) size += strlen(*p) + 3;
    char* text = static_cast<char*>(checked_alloc(size));
    char* end = text;
    for (char* const* p = operands; *p; ++p) {
        bool quoted = strchr(*p, ' ') != nullptr;
        if (quoted) *end++ = '"';
        end = stpcpy(end, *p);
        if (quoted) *end++ = '"';
        *end++ = ' ';
    }
    *end = '\0';
    return text;
}

const char* module_load_failure(int error) {
    switch (error) {
        case ENOENT: return "unknown symbol in module";
        case ESRCH: return "module has wrong symbol version";
        case ENOEXEC: return "invalid module format";
        case EINVAL: return "invalid parameters";
        default: return strerror(error);
    }
}

bool module_name_of(const char* operand, char (&name)[max_module_name + 1]) {
    const char* base = path_last_component(operand);
    size_t length = strcspn(base, ".");
    if (length > max_module_name) return false;
    // length is at most 55 here, so the NUL still fits. "/lib/snd-pcm.ko" gives "snd_pcm".
    for (size_t i = 0; i < length; ++i) name[i] = base[i] == '-' ? '_' : base[i];
    name[length] = '\0';
    return true;
}
