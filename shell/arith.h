#pragma once
// Integer expressions of $(( )) and `let`: signed 32-bit, wrapping, the same
// results on every target.
#include <cstddef>
#include <cstdint>

// How the evaluator reaches variables.  `lookup` returns the value text, or
// null when the variable is unset; `assign` stores a decimal value (it may
// raise the shell's read-only error).
struct arith_variables {
    const char* (*lookup)(const char* name, size_t length, void* context);
    void (*assign)(const char* name, size_t length, const char* value, void* context);
    void* context;
};

enum arith_result_code : int {
    arith_ok = 0,
    arith_syntax_error = -1,
    arith_divide_by_zero = -2,
    arith_negative_exponent = -3,
    arith_recursion_loop = -5,
};

// The nesting of variable values evaluated as expressions (x=y, y=z, ...).
constexpr int arith_max_value_depth = 64;

// Evaluates `text`; on success stores the value and returns arith_ok.
int arith_evaluate(const char* text, const arith_variables& variables, int32_t* value);

// The message for a failure code ("syntax error: " carries the text).
const char* arith_error_text(int code);

// The decimal text of a value (at most 12 bytes with the NUL).
char* format_decimal(int32_t value, char* buffer);

// The shell's entry: variables through the variable table, failures raised
// as shell errors, interrupts deferred.
int32_t evaluate_arithmetic(const char* text);

// The `let` builtin.
int let_builtin(int argc, char** argv);
