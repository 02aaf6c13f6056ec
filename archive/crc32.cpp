// CRC-32 for the archive formats: gzip checks its members with the
// reflected form, bzip2 its blocks with the non-reflected one.
//
// Both updates run eight table lookups per eight bytes everywhere;
// on x86-64 processors with carry-less multiply, long runs are folded 64
// bytes per step instead, and the 16 bytes left of the fold go through the
// table (which finishes the reduction exactly as for plain data).
#include "archive/crc32.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KX_CRC32_FOLD 1
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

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

namespace {

uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Eight tables for eight bytes a step: table k gives a byte's effect on
// the register k bytes further on, in either bit order.
uint32_t* make_slice_tables(bool most_significant_first) {
    uint32_t* base = crc32_table(most_significant_first);
    uint32_t* tables = static_cast<uint32_t*>(checked_alloc(8 * 256 * sizeof(uint32_t)));
    memcpy(tables, base, 256 * sizeof(uint32_t));
    free(base);
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) {
            uint32_t c = tables[(k - 1) * 256 + i];
            tables[k * 256 + i] = most_significant_first ? (c << 8) ^ tables[c >> 24]
                                                         : (c >> 8) ^ tables[c & 0xff];
        }
    return tables;
}

const uint32_t* slice_tables() {
    static const uint32_t* tables;
    if (!tables) tables = make_slice_tables(false);
    return tables;
}

// The register (already inverted) over the bytes, eight at a time.
uint32_t update_by_table(const uint32_t* t, uint32_t crc, const uint8_t* p, uint64_t length) {
    for (; length >= 8; length -= 8, p += 8) {
        uint32_t low = crc ^ load_le32(p), high = load_le32(p + 4);
        crc = t[7 * 256 + (low & 0xff)] ^ t[6 * 256 + ((low >> 8) & 0xff)] ^
              t[5 * 256 + ((low >> 16) & 0xff)] ^ t[4 * 256 + (low >> 24)] ^
              t[3 * 256 + (high & 0xff)] ^ t[2 * 256 + ((high >> 8) & 0xff)] ^
              t[1 * 256 + ((high >> 16) & 0xff)] ^ t[high >> 24];
    }
    while (length--) crc = t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

#ifdef KX_CRC32_FOLD
__attribute__((target("pclmul,sse2"))) inline __m128i fold_lane(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Needs at least 64 bytes.  The register goes into the first four bytes;
// each fold keeps the lanes congruent to the data they replace.
__attribute__((target("pclmul,sse2"))) uint32_t update_by_folding(const uint32_t* t, uint32_t crc,
                                                                  const uint8_t* p,
                                                                  uint64_t length) {
    // x^n mod P for the fold distances, bit-reflected: four lanes move
    // 512 bits ahead, one lane 128 bits.
    const __m128i by_four = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by_one = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    auto load = [](const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    length -= 64;
    for (; length >= 64; length -= 64, p += 64) {
        x0 = _mm_xor_si128(fold_lane(x0, by_four), load(p));
        x1 = _mm_xor_si128(fold_lane(x1, by_four), load(p + 16));
        x2 = _mm_xor_si128(fold_lane(x2, by_four), load(p + 32));
        x3 = _mm_xor_si128(fold_lane(x3, by_four), load(p + 48));
    }
    x0 = _mm_xor_si128(fold_lane(x0, by_one), x1);
    x0 = _mm_xor_si128(fold_lane(x0, by_one), x2);
    x0 = _mm_xor_si128(fold_lane(x0, by_one), x3);
    for (; length >= 16; length -= 16, p += 16) x0 = _mm_xor_si128(fold_lane(x0, by_one), load(p));
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x0);
    crc = update_by_table(t, 0, rest, 16);
    return update_by_table(t, crc, p, length);
}

bool can_fold() {
    static const bool supported =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return supported;
}
#endif

}  // namespace

namespace {

uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

const uint32_t* msb_slice_tables() {
    static const uint32_t* tables;
    if (!tables) tables = make_slice_tables(true);
    return tables;
}

}  // namespace

uint32_t crc32_msb_update(uint32_t crc, const void* data, uint64_t length) {
    const uint32_t* t = msb_slice_tables();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (; length >= 8; length -= 8, p += 8) {
        uint32_t high = crc ^ load_be32(p), low = load_be32(p + 4);
        crc = t[7 * 256 + (high >> 24)] ^ t[6 * 256 + ((high >> 16) & 0xff)] ^
              t[5 * 256 + ((high >> 8) & 0xff)] ^ t[4 * 256 + (high & 0xff)] ^
              t[3 * 256 + (low >> 24)] ^ t[2 * 256 + ((low >> 16) & 0xff)] ^
              t[1 * 256 + ((low >> 8) & 0xff)] ^ t[low & 0xff];
    }
    while (length--) crc = (crc << 8) ^ t[(crc >> 24) ^ *p++];
    return ~crc;
}

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length) {
    const uint32_t* t = slice_tables();
    const uint8_t* p = static_cast<const uint8_t*>(data);
#ifdef KX_CRC32_FOLD
    if (length >= 64 && can_fold()) return ~update_by_folding(t, ~crc, p, length);
#endif
    return ~update_by_table(t, ~crc, p, length);
}
