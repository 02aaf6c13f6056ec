#pragma once
// File modes as text: the ten characters of long listings, and octal or
// symbolic mode texts ("u+x,g-w", "a=r", "755") applied to a mode value.
#include <sys/types.h>

// "drwxr-xr-x" and so on, in a static buffer overwritten by the next call.
const char* mode_string(mode_t mode);

// Applies `text` to *mode: 1 and the new value stored, or 0 (rejected) with
// *mode untouched.  An octal text replaces the whole value, type bits too.
int parse_mode(const char* text, mode_t* mode);
