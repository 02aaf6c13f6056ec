#pragma once
#include <cstdint>
// The 256-entry CRC-32 table in fresh memory: reflected (0xEDB88320) or,
// with big_endian set, non-reflected (0x04C11DB7).
uint32_t* crc32_table(bool big_endian);
