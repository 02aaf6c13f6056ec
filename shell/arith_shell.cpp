// The arithmetic machine wired to the variable table and the shell's errors.
#include <string>

#include "shell/arith.h"
#include "shell/errors.h"
#include "shell/var.h"

namespace {

// Connects the arithmetic evaluator to the shell's variables through two callbacks and turns its
// failure codes into shell errors; let runs each operand through the same path.
const char* lookup(const char* name, size_t length, void*) {
    return variable_value(name, length);
}

void assign_value(const char* name, size_t length, const char* value, void*) {
    // The name arrives as pointer and length, so a copy supplies the terminating null that c_str()
    // passes on.
    std::string variable(name, length);
    set_variable(variable.c_str(), value, 0);
}

const arith_variables shell_variables{lookup, assign_value, nullptr};

}  // namespace

int32_t evaluate_arithmetic(const char* text) {
    interrupt_depth_guard restore_depth;
    interrupts_off();
    int32_t value = 0;
    int code = arith_evaluate(text, shell_variables, &value);
    if (code == arith_syntax_error) shell_error("syntax error: %s", text);
    if (code != arith_ok) shell_error("%s", arith_error_text(code));
    interrupts_on();
    return value;
}

int let_builtin(int argc, char** argv) {
    if (argc < 2) shell_error("expression expected");
    int32_t value = 0;
    for (int i = 1; i < argc; ++i) value = evaluate_arithmetic(argv[i]);
    // Only the last operand's value counts, and the sense is inverted: let 1 5-5 ends with 0 and
    // returns status 1.
    return value == 0 ? 1 : 0;
}
