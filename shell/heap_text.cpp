/*
 * Duplicates a string onto the heap, raising a shell error when memory runs out.
 */
#include "shell/heap_text.h"

#include <cstring>

#include "shell/errors.h"

char* heap_text_copy(const char* text) {
    interrupts_off();
    char* copy = strdup(text);
    interrupts_on();
    if (!copy) shell_error("memory exhausted");
    return copy;
}
