// MD5 after RFC 1321; works on bytes, so the result is the same on either
// byte order.
#include "transfer/md5.h"

#include <cstring>

namespace {

constexpr uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// One row of four per round, reused for each group of four steps: step 17 reads entry 1 * 4 + 1, a
// shift of 9.
constexpr unsigned char shifts[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// n must lie in 1 to 31, since shifting a 32-bit value by 32 is undefined; the amounts in shifts
// run from 4 to 23.
uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 |
                   static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i / 16) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // The old d is held here because the shuffle overwrites it before a can take it. b changes
        // last, using the old a and the f worked out before the shuffle.
        uint32_t next = d;
        d = c;
        c = b;
        b = b + rotate_left(a + f + sine_table[i] + words[g], shifts[(i / 16) * 4 + i % 4]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_starts(md5_context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->length = 0;
}

// Tops up the partial block first, then hashes whole blocks straight from the input and keeps the
// rest, fewer than 64 bytes, in block. The number held follows from length modulo 64, so there is
// no separate count to keep in step.
void md5_update(md5_context* context, const void* bytes, size_t length) {
    auto* in = static_cast<const unsigned char*>(bytes);
    size_t held = context->length % 64;
    context->length += length;
    if (held) {
        size_t take = 64 - held < length ? 64 - held : length;
        memcpy(context->block + held, in, take);
        in += take;
        length -= take;
        if (held + take < 64) return;
        transform(context->state, context->block);
    }
    for (; length >= 64; in += 64, length -= 64) transform(context->state, in);
    memcpy(context->block, in, length);
}

// Pads with 0x80, zeros and the bit count up to a block end. The count is taken first because
// md5_update adds the padding to length; the context then needs md5_starts before another message.
void md5_finish(md5_context* context, unsigned char digest[16]) {
    uint64_t bits = context->length * 8;
    unsigned char tail[72] = {0x80};
    size_t held = context->length % 64;
    // The last block must keep room for the 8-byte count: 55 held bytes take 1 byte of padding,
    // but 56 take 64, which runs into a further block and fills all 72 bytes of tail.
    size_t pad = (held < 56 ? 56 : 120) - held;
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_update(context, tail, pad + 8);
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(context->state[i / 4] >> (8 * (i % 4)));
}

void make_hex(char out[33], const unsigned char digest[16]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = '\0';
}
