#pragma once
// Little- and big-endian words loaded from and stored to any address, for
// the decoders' bit readers and the table-driven CRC.
#include <bit>
#include <cstdint>
#include <cstring>

// Always inlined, and built at O2 like the decoders that use them (each
// has a pragma of its own): the inflate loop is also compiled for a wider
// instruction set and takes them into each variant, and the inliner weighs
// a function built with other options differently from the caller's own.
#if defined(__GNUC__) && !defined(__clang__)
#define KX_BYTE_ORDER_INLINE inline __attribute__((always_inline, optimize("O2")))
#else
#define KX_BYTE_ORDER_INLINE inline __attribute__((always_inline))
#endif

KX_BYTE_ORDER_INLINE uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

KX_BYTE_ORDER_INLINE uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

KX_BYTE_ORDER_INLINE uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

KX_BYTE_ORDER_INLINE uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

KX_BYTE_ORDER_INLINE void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
