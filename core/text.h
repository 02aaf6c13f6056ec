#pragma once
// Small text routines.
#include <cstddef>

const char* decimal_text_static(long long n);   // static buffer, next call overwrites
void copy_text_bounded(char* dst, const char* src, size_t size);
char* skip_whitespace(const char* p);
char* lowercase_in_place(char* text);
// The index of `text` in a list of NUL-terminated entries ending in an
// empty one, or -1.
int index_in_string_list(const char* list, const char* text);
char parse_backslash_escape(const char** cursor);
const char* ends_with_char(const char* text, char ch);   // null: no
