#pragma once
// Numbers from texts.
#include <cstdint>

// Decimal numbers; any fault is fatal with the common messages
// "invalid number '%s'" / "number %s is not in %llu..%llu range".  A text
// whose value does not fit 32 bits is an invalid number.
uint32_t parse_decimal_range(const char* text, uint32_t min, uint32_t max);
uint32_t parse_unsigned(const char* text);
uint16_t parse_u16(const char* text);
int parse_nonneg_int(const char* text);

// Conversions reporting through errno (non-zero errno: failed; ERANGE with
// an all-ones result, or EINVAL with the value when other text follows).
// Results are 32 bits on every target.
uint32_t text_to_unsigned(const char* text, char** end_out, int base);
int32_t text_to_signed(const char* text, char** end_out, int base);
