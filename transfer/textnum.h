#pragma once
// Strict decimal numbers of the transfer clients (option values, header and
// reply fields): no sign, no blanks, no junk, nothing that passes 2^63 - 1.
#include <cstdint>

bool parse_decimal_text(const char* text, int64_t* value);
// As above, with an optional leading "-".
bool parse_signed_text(const char* text, int64_t* value);
