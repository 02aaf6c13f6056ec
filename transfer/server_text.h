#pragma once
// Texts that come from a server, made fit for where they go next.
#include <cstddef>

// `text` up to its line end (CR or LF) in `buffer` (cut to `size` - 1
// bytes), with every byte outside the printable range 0x20 to 0x7E shown
// as "?": a server's reply quoted in a message must not send control
// sequences to the operator's terminal.  Returns `buffer`.
char* printable_text(const char* text, char* buffer, size_t size);

// A fresh copy of `text` in which the bytes that cannot stand in a request
// target (blanks and other bytes up to 0x20, 0x7F and up) are
// percent-encoded; "%" itself is kept, so encoded texts pass unchanged.
char* request_target_text(const char* text);
