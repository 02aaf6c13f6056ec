#pragma once
// The applets' usage texts, NUL-terminated in table order, packed by bzip2
// at build time (tools/pack_usage.py writes the definitions).
extern const unsigned char usage_text_block[];
extern const unsigned usage_block_size;   // packed bytes
extern const unsigned usage_text_size;    // bytes once unpacked
