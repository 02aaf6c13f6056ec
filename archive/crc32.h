#pragma once
#include <cstdint>
// The 256-entry CRC-32 table in fresh memory: reflected (0xEDB88320) or,
// with big_endian set, non-reflected (0x04C11DB7).
uint32_t* crc32_table(bool big_endian);

// CRC-32 (reflected form) of `length` bytes, continuing from `crc`
// (0 to start).  Tables built on first use.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length);

// The same CRC in the non-reflected form (most significant bit first), as
// bzip2 checks its blocks: `crc` 0 to start, continuing the same way.
uint32_t crc32_msb_update(uint32_t crc, const void* data, uint64_t length);
