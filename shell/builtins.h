#pragma once
// The builtin table: 42 entries in byte order of their names, found by
// bisection, each with its kind bits and its routine.

enum : unsigned char {
    builtin_special = 1,      // errors end a script; assignments stay; no function of that name
    builtin_regular = 2,      // found before the PATH search
    builtin_assignment = 4,   // name=value operands are expanded as assignments
};

struct builtin_command {
    const char* name;
    unsigned char flags;
    int (*routine)(int argc, char** argv);
};

inline constexpr int builtin_count = 42;
extern const builtin_command builtin_table[builtin_count];
// For simple commands without words: the status of the last command
// substitution.
extern const builtin_command empty_builtin;

const builtin_command* find_builtin(const char* name);
inline bool is_special_builtin(const builtin_command* b) { return b->flags & builtin_special; }
inline bool is_regular_builtin(const builtin_command* b) { return b->flags & builtin_regular; }
