// The two CRC-32 lookup tables: gzip checks its members with the reflected
// form, bzip2 its blocks with the non-reflected one.
#include "archive/crc32.h"

#include "core/checked.h"

uint32_t* crc32_table(bool big_endian) {
    uint32_t* table = static_cast<uint32_t*>(checked_alloc(256 * sizeof(uint32_t)));
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c;
        if (big_endian) {
            c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        } else {
            c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
