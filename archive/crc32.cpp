// CRC-32 for the archive formats: gzip checks its members with the
// reflected form, bzip2 its blocks with the non-reflected one.
//
// Both updates run eight table lookups per eight bytes everywhere;
// on x86-64 processors with carry-less multiply, long runs are folded 64
// bytes per step instead (256 with the 512-bit form of the multiply), and
// the 16 bytes left of the fold go through the table (which finishes the
// reduction exactly as for plain data).
#include "archive/crc32.h"

#include <cstdlib>
#include <cstring>

#include "archive/byte_order.h"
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

// x^n mod P for the fold distances, bit-reflected (x^(d-32) high, x^(d+32)
// low): sixteen lanes move 2048 bits ahead, four lanes 512, one lane 128.
#define KX_CRC32_BY_SIXTEEN 0x1322d1430, 0x11542778a
#define KX_CRC32_BY_FOUR 0x1c6e41596, 0x154442bd4
#define KX_CRC32_BY_ONE 0x0ccaa009e, 0x1751997d0

__attribute__((target("pclmul,sse2"))) inline __m128i load_lane(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Four lanes of 16 bytes (the last 64 bytes folded so far) down to one
// register over what follows them.
__attribute__((target("pclmul,sse2"))) uint32_t finish_folding(const uint32_t* t, __m128i x0,
                                                               __m128i x1, __m128i x2, __m128i x3,
                                                               const uint8_t* p, uint64_t length) {
    const __m128i by_one = _mm_set_epi64x(KX_CRC32_BY_ONE);
    x0 = _mm_xor_si128(fold_lane(x0, by_one), x1);
    x0 = _mm_xor_si128(fold_lane(x0, by_one), x2);
    x0 = _mm_xor_si128(fold_lane(x0, by_one), x3);
    for (; length >= 16; length -= 16, p += 16)
        x0 = _mm_xor_si128(fold_lane(x0, by_one), load_lane(p));
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x0);
    uint32_t crc = update_by_table(t, 0, rest, 16);
    return update_by_table(t, crc, p, length);
}

// Needs at least 64 bytes.  The register goes into the first four bytes;
// each fold keeps the lanes congruent to the data they replace.
__attribute__((target("pclmul,sse2"))) uint32_t update_by_folding(const uint32_t* t, uint32_t crc,
                                                                  const uint8_t* p,
                                                                  uint64_t length) {
    const __m128i by_four = _mm_set_epi64x(KX_CRC32_BY_FOUR);
    __m128i x0 = _mm_xor_si128(load_lane(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load_lane(p + 16), x2 = load_lane(p + 32), x3 = load_lane(p + 48);
    p += 64;
    length -= 64;
    for (; length >= 64; length -= 64, p += 64) {
        x0 = _mm_xor_si128(fold_lane(x0, by_four), load_lane(p));
        x1 = _mm_xor_si128(fold_lane(x1, by_four), load_lane(p + 16));
        x2 = _mm_xor_si128(fold_lane(x2, by_four), load_lane(p + 32));
        x3 = _mm_xor_si128(fold_lane(x3, by_four), load_lane(p + 48));
    }
    return finish_folding(t, x0, x1, x2, x3, p, length);
}

// The same with 64-byte registers, each four lanes: four of them fold 256
// bytes a step, with a quarter of the instructions.  Needs 256 bytes.
#define KX_CRC32_WIDE "avx512f,vpclmulqdq,pclmul,sse2"
__attribute__((target(KX_CRC32_WIDE))) inline __m512i fold_wide(__m512i x, __m512i k,
                                                                __m512i data) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), data, 0x96);
}

__attribute__((target(KX_CRC32_WIDE))) inline __m512i load_wide(const uint8_t* at) {
    return _mm512_loadu_si512(at);
}

__attribute__((target(KX_CRC32_WIDE))) uint32_t update_by_wide_folding(const uint32_t* t,
                                                                       uint32_t crc,
                                                                       const uint8_t* p,
                                                                       uint64_t length) {
    const __m512i by_sixteen = _mm512_set_epi64(KX_CRC32_BY_SIXTEEN, KX_CRC32_BY_SIXTEEN,
                                                KX_CRC32_BY_SIXTEEN, KX_CRC32_BY_SIXTEEN);
    const __m512i by_four =
        _mm512_set_epi64(KX_CRC32_BY_FOUR, KX_CRC32_BY_FOUR, KX_CRC32_BY_FOUR, KX_CRC32_BY_FOUR);
    __m512i x0 = _mm512_xor_si512(load_wide(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, crc));
    __m512i x1 = load_wide(p + 64), x2 = load_wide(p + 128), x3 = load_wide(p + 192);
    p += 256;
    length -= 256;
    for (; length >= 256; length -= 256, p += 256) {
        x0 = fold_wide(x0, by_sixteen, load_wide(p));
        x1 = fold_wide(x1, by_sixteen, load_wide(p + 64));
        x2 = fold_wide(x2, by_sixteen, load_wide(p + 128));
        x3 = fold_wide(x3, by_sixteen, load_wide(p + 192));
    }
    x0 = fold_wide(x0, by_four, x1);
    x0 = fold_wide(x0, by_four, x2);
    x0 = fold_wide(x0, by_four, x3);
    for (; length >= 64; length -= 64, p += 64) x0 = fold_wide(x0, by_four, load_wide(p));
    uint8_t lanes[64];
    _mm512_storeu_si512(lanes, x0);
    return finish_folding(t, load_lane(lanes), load_lane(lanes + 16), load_lane(lanes + 32),
                          load_lane(lanes + 48), p, length);
}

bool can_fold() {
    static const bool supported =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return supported;
}

bool can_fold_wide() {
    static const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") && can_fold();
    return supported;
}
#endif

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
    if (length >= 256 && can_fold_wide()) return ~update_by_wide_folding(t, ~crc, p, length);
    if (length >= 64 && can_fold()) return ~update_by_folding(t, ~crc, p, length);
#endif
    return ~update_by_table(t, ~crc, p, length);
}
