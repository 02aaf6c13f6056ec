// sources: shell/arith_eval.cpp
// The arithmetic machine on arbitrary text, with a few variables whose values
// are expressions themselves (one refers to itself).
#include <cstring>
#include <string>

#include "shell/arith.h"

namespace {

struct variable {
    const char* name;
    std::string value;
};

variable variables[] = {{"x", "3+4"}, {"y", "x*y"}, {"z", ""}, {"n", "-2147483648"}};

const char* lookup(const char* name, size_t length, void*) {
    for (const variable& v : variables) {
        if (strlen(v.name) == length && memcmp(v.name, name, length) == 0) return v.value.c_str();
    }
    return nullptr;
}

void assign(const char* name, size_t length, const char* value, void*) {
    for (variable& v : variables) {
        if (strlen(v.name) == length && memcmp(v.name, name, length) == 0) v.value = value;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();   // the shell hands over text up to its first NUL
    variables[0].value = "3+4";
    variables[1].value = "x*y";
    arith_variables access{lookup, assign, nullptr};
    int32_t value;
    arith_evaluate(text.c_str(), access, &value);
    return 0;
}
