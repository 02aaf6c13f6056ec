#pragma once
// Signal names as kill -l and the shell show them.  The numbers are the
// platform's own (<signal.h>); the names keep one fixed order.

// The name of a signal, or its decimal text (in a static buffer) when the
// table has no name for it.
const char* signal_name(int number);
// A decimal number (any value), or a name with or without "SIG" in any
// case; -1 when nothing matches.
int signal_number(const char* text);

struct signal_entry {
    signed char number;
    char name[7];
};
inline constexpr int signal_table_size = 31;
extern const signal_entry signal_table[signal_table_size];
