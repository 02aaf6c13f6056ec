#pragma once
// The shell's output goes through stdio (stdout, stderr), so that the echo
// and test routines run in-process interleave in order with the shell's own
// text.  Everything is flushed before a fork and before descriptors move.
#include <cstddef>
#include <cstdio>
#include "core/messages.h"

void out_format(const char* fmt, ...) KX_PRINTF(1, 2);
void out_format_to(FILE* stream, const char* fmt, ...) KX_PRINTF(2, 3);
int format_to_buffer(char* buffer, size_t size, const char* fmt, ...) KX_PRINTF(3, 4);
void out_string(const char* text, FILE* stream);
void err_string(const char* text);     // writes and flushes standard error
void out_newline(FILE* stream);        // one newline, then a flush of that stream
void flush_all_output();

// The single-quote form used by the alias, set, export and trap listings:
// pieces between runs of single quotes in single quotes, each run of quotes
// in double quotes, the empty text as ''.
void out_single_quoted(const char* text, FILE* stream);
char* single_quote(const char* text);   // the same as a stack string
