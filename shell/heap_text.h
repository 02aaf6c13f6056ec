#pragma once
// Heap copies of texts that outlive a command (trap actions, job texts,
// the directory names); exhaustion is a shell error.
#include <cstdlib>

char* heap_text_copy(const char* text);

// Frees a heap text when the scope ends, on every path out.
class heap_text_guard {
public:
    explicit heap_text_guard(char* text) : text_(text) {}
    ~heap_text_guard() { free(text_); }
    heap_text_guard(const heap_text_guard&) = delete;
    heap_text_guard& operator=(const heap_text_guard&) = delete;

private:
    char* text_;
};
