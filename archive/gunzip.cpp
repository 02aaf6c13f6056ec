// gzip decoder: member headers and trailers after RFC 1952, the DEFLATE
// data after RFC 1951 (stored, fixed and dynamic Huffman blocks).
//
// Input passes through a 64-bit bit buffer filled eight bytes at a time
// from the 32 KiB input area; header, trailer and stored bytes are read
// through the same buffer, so no byte fetched ahead is ever lost.  Huffman
// codes are decoded with one table lookup on the next 11 (literal/length)
// or 8 (distance) bits, plus a second lookup for longer codes.  Output goes
// straight into an output area that also serves as the window: when it
// fills it is checked and written out, and its last 32 KiB move to the
// front for the matches that follow.  Matches therefore never wrap, and the
// slack behind the area lets a few literals and a match write whole words
// past the limit before the next check.  A fast loop decodes while enough
// input is buffered to skip every per-symbol check; the last bytes of the
// input go one symbol at a time through a careful twin.
#include "archive/gunzip.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "archive/byte_order.h"
#include "archive/crc32.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

// The fast loop's helpers are inlined into each variant of it, so each is
// compiled for the variant's instruction set.
#define KX_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__) && defined(__GNUC__)
#define KX_INFLATE_BMI2 1
#endif

namespace {

constexpr int input_area_size = 32 * 1024;
constexpr uint32_t window_size = 32 * 1024;  // the largest distance
constexpr uint32_t output_area_size = window_size + 128 * 1024;
// One step writes at most a few literals or a longest match, plus the
// word a copy may write past its end.
constexpr uint32_t output_slack = 258 + 32;
// The fast loop runs while this much input is buffered: one pass of it
// refills three times and consumes at most 80 bits, so it never reads
// past the end of what was read.
constexpr int fast_input_margin = 32;

// Table entry: bits 0-7 the bits to consume (the code and, for a length
// or distance, its extra bits; for a link the first level's width), bits
// 8-11 the code's own length (for a link the second level's width), bits
// 16-30 the value (literal byte, length or distance base, or the link's
// start index).  Literals carry the top bit, so one sign test finds them;
// everything the fast loop does not handle directly carries `exceptional`.
enum : uint32_t {
    entry_literal = 1u << 31,
    entry_exceptional = 1u << 15,
    entry_link = 1u << 14,  // with exceptional
    entry_end = 1u << 13,   // with exceptional; without link or end: invalid
    entry_invalid = entry_exceptional,
};
constexpr int litlen_bits = 11, distance_bits = 8, code_length_bits = 7;
// Generous bounds: every second-level table of a code is at most 2^(15 - bits)
// entries, and there is at most one per symbol.
constexpr int litlen_capacity = (1 << litlen_bits) + 288 * (1 << (15 - litlen_bits));
constexpr int distance_capacity = (1 << distance_bits) + 32 * (1 << (15 - distance_bits));

constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// status_more: the block goes on (between the decoding loops).
enum inflate_status { status_ok, status_corrupt, status_eof, status_write, status_more };

struct inflate_state {
    int source, destination;
    uint8_t* input;
    const uint8_t* next;
    const uint8_t* end;
    bool input_ended;
    uint64_t buffer;        // valid bits at the bottom
    int count;
    uint64_t padded_bits;   // zero bits supplied after the input ended
    uint8_t* window;        // the output area
    uint32_t position;      // next write in the area
    uint32_t pending;       // first byte of the area not yet written out
    uint64_t flushed;       // bytes of this member written out
    uint32_t crc;
    uint32_t litlen[litlen_capacity];
    uint32_t distance[distance_capacity];
};

// ---- input ----------------------------------------------------------------

// Keeps the unread bytes at the front of the input area and fills the rest.
void fill_input(inflate_state* s) {
    size_t kept = static_cast<size_t>(s->end - s->next);
    memmove(s->input, s->next, kept);
    ssize_t n = read_all(s->source, s->input + kept, input_area_size - kept);
    if (n < static_cast<ssize_t>(input_area_size - kept)) s->input_ended = true;
    s->next = s->input;
    s->end = s->input + kept + (n > 0 ? n : 0);
}

// Tops the buffer up to at least 56 bits from 8 buffered bytes; bits above
// the count repeat the next byte and are ORed in again by the next refill.
inline void refill_fast(uint64_t& buffer, int& count, const uint8_t*& next) {
    buffer |= load_le64(next) << count;
    next += (63 - count) >> 3;
    count |= 56;
}

// Byte by byte near the end of the area; past the end of the input it
// supplies zero bits and counts them.  False once such bits were consumed.
bool refill_slow(inflate_state* s) {
    bool intact = s->padded_bits <= static_cast<uint64_t>(s->count);
    while (s->count < 56) {   // at most 63 bits: refill_fast shifts by the count
        if (s->end - s->next >= 8) {
            refill_fast(s->buffer, s->count, s->next);
            break;
        }
        if (s->next == s->end) {
            if (!s->input_ended) {
                fill_input(s);
                continue;
            }
            s->padded_bits += 8;
            s->count += 8;
            continue;
        }
        s->buffer |= static_cast<uint64_t>(*s->next++) << s->count;
        s->count += 8;
    }
    return intact;
}

bool overrun(const inflate_state* s) { return s->padded_bits > static_cast<uint64_t>(s->count); }

// n is 0 to 32.
uint32_t get_bits(inflate_state* s, int n) {
    if (s->count < n) refill_slow(s);
    uint32_t v = static_cast<uint32_t>(s->buffer & ((uint64_t{1} << n) - 1));
    s->buffer >>= n;
    s->count -= n;
    return v;
}

void align_to_byte(inflate_state* s) {
    s->buffer >>= s->count & 7;
    s->count &= ~7;
}

// ---- output ---------------------------------------------------------------

// Checks and writes out what is pending; once the area is full its last
// window moves to the front.
bool flush_window(inflate_state* s) {
    uint32_t length = s->position - s->pending;
    ssize_t n = 0;
    if (length > 0) {
        s->crc = crc32_update(s->crc, s->window + s->pending, length);
        s->flushed += length;
        n = write_all(s->destination, s->window + s->pending, length);
    }
    if (s->position >= output_area_size) {
        uint32_t drop = s->position - window_size;
        memmove(s->window, s->window + drop, window_size);
        s->position = window_size;
    }
    s->pending = s->position;
    return n >= 0;
}

// Matches copy whole words, so a copy may write up to 15 bytes past its
// end (into the slack, or over bytes that come later anyway).
KX_INLINE void copy_word(uint8_t* to, const uint8_t* from) { memcpy(to, from, 8); }

// Distance 8 and more: every word read was written before (or is history).
// From 16 on, a 16-byte move is one load and one store where the target
// has them.
KX_INLINE void copy_far(uint8_t* to, const uint8_t* from, const uint8_t* end) {
    if (to - from >= 16) {
        do {
            memcpy(to, from, 16);
            to += 16;
            from += 16;
        } while (to < end);
        return;
    }
    do {
        copy_word(to, from);
        copy_word(to + 8, from + 8);
        to += 16;
        from += 16;
    } while (to < end);
}

// Distances 1 to 7: the first `distance` bytes, repeated to fill a word,
// are stored over and over, each store a whole number of periods after
// the last one.  Built and stored in little-endian order on either host,
// so it is the same bytes on both.
constexpr uint64_t repeat_multiplier[8] = {
    0,
    0x0101010101010101,
    0x0001000100010001,
    0x0001000001000001,
    0x0000000100000001,
    0x0000010000000001,
    0x0001000000000001,
    0x0100000000000001,
};
constexpr uint8_t repeat_stride[8] = {0, 8, 8, 6, 8, 5, 6, 7};

KX_INLINE void copy_near(uint8_t* to, const uint8_t* from, const uint8_t* end, uint32_t distance) {
    uint64_t period = load_le64(from) & ((uint64_t{1} << (8 * distance)) - 1);
    uint64_t pattern = period * repeat_multiplier[distance];
    uint32_t stride = repeat_stride[distance];
    do {
        store_le64(to, pattern);
        to += stride;
    } while (to < end);
}

KX_INLINE void copy_match(uint8_t* to, uint32_t length, uint32_t distance) {
    if (distance >= 8)
        copy_far(to, to - distance, to + length);
    else
        copy_near(to, to - distance, to + length, distance);
}

// ---- Huffman tables -------------------------------------------------------

// Codes are at most 15 bits: two lookups of a byte's mirror image.
constexpr auto byte_mirrors = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (i & (1 << bit)) t[i] |= static_cast<uint8_t>(0x80 >> bit);
    return t;
}();

uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t r =
        static_cast<uint32_t>(byte_mirrors[code & 0xff]) << 8 | byte_mirrors[code >> 8 & 0xff];
    return r >> (16 - length);
}

// Builds a two-level decoding table from the code lengths of `symbols`
// symbols, whose entries come from make_entry(symbol, bits the code takes
// at its level).  Rejects an
// over-subscribed code, and an incomplete one unless it is a single code of
// length 1 or empty (decoding a missing code then fails).
template <class Entry>
bool build_table(uint32_t* table, int capacity, const uint8_t* lengths, int symbols, int bits,
                 Entry make_entry) {
    int count[16] = {};
    for (int i = 0; i < symbols; ++i) ++count[lengths[i]];
    int left = 1, max_length = 0;
    for (int len = 1; len <= 15; ++len) {
        left = (left << 1) - count[len];
        if (left < 0) return false;
        if (count[len]) max_length = len;
    }
    if (left > 0 && max_length > 1) return false;

    int start[16], order[288], codes[288];
    start[1] = 0;
    for (int len = 1; len < 15; ++len) start[len + 1] = start[len] + count[len];
    for (int i = 0; i < symbols; ++i)
        if (lengths[i]) order[start[lengths[i]]++] = i;
    int used = symbols - count[0];
    for (uint32_t code = 0, k = 0, len = 1; len <= 15; ++len, code <<= 1)
        for (int n = 0; n < count[len]; ++n) codes[k++] = static_cast<int>(code++);

    // Codes come shortest first.  The entries of the codes up to `filled`
    // bits long are in the first 2^filled entries of the first level;
    // doubling that part repeats each at every index that starts with its
    // bits, as the next length needs.  A complete code writes every entry,
    // at both levels; an incomplete one starts from an invalid entry.
    if (left > 0) table[0] = entry_invalid;
    int filled = 0;
    auto fill_to = [&](int length) {
        for (; filled < length; ++filled)
            memcpy(table + (1 << filled), table, sizeof(uint32_t) << filled);
    };
    int next_free = 1 << bits, prefix = -1, sub_bits = 0, sub_start = 0;
    for (int k = 0; k < used; ++k) {
        int symbol = order[k], len = lengths[symbol];
        uint32_t reversed = reverse_bits(static_cast<uint32_t>(codes[k]), len);
        if (len <= bits) {
            fill_to(len);
            table[reversed] = make_entry(symbol, len);
            continue;
        }
        fill_to(bits);
        int top = static_cast<int>(reversed & ((1u << bits) - 1));
        if (top != prefix) {
            // Codes sharing these first bits are consecutive; the last is the longest.
            int last = k;
            while (last + 1 < used &&
                   codes[last + 1] >> (lengths[order[last + 1]] - bits) == codes[k] >> (len - bits))
                ++last;
            prefix = top;
            sub_bits = lengths[order[last]] - bits;
            sub_start = next_free;
            next_free += 1 << sub_bits;
            if (next_free > capacity) return false;
            if (left > 0)
                for (int i = 0; i < (1 << sub_bits); ++i) table[sub_start + i] = entry_invalid;
            table[top] = entry_exceptional | entry_link | static_cast<uint32_t>(sub_bits) << 8 |
                         static_cast<uint32_t>(sub_start) << 16 | static_cast<uint32_t>(bits);
        }
        uint32_t entry = make_entry(symbol, len - bits);
        for (uint32_t i = reversed >> bits; i < (1u << sub_bits); i += 1u << (len - bits))
            table[sub_start + i] = entry;
    }
    fill_to(bits);
    return true;
}

// A code of `length` bits followed by `extra` bits whose value adds to `value`.
constexpr uint32_t coded_entry(uint32_t flags, uint32_t value, int length, int extra = 0) {
    return flags | value << 16 | static_cast<uint32_t>(length) << 8 |
           static_cast<uint32_t>(length + extra);
}

uint32_t litlen_entry(int symbol, int length) {
    if (symbol < 256) return coded_entry(entry_literal, static_cast<uint32_t>(symbol), length);
    if (symbol == 256) return coded_entry(entry_exceptional | entry_end, 0, length);
    if (symbol > 285) return entry_invalid;
    int i = symbol - 257;
    return coded_entry(0, length_base[i], length, length_extra[i]);
}

uint32_t distance_entry(int symbol, int length) {
    if (symbol >= 30) return entry_invalid;
    int extra = symbol < 4 ? 0 : symbol / 2 - 1;
    return coded_entry(0, distance_base[symbol], length, extra);
}

uint32_t plain_entry(int symbol, int length) {
    return coded_entry(entry_literal, static_cast<uint32_t>(symbol), length);
}

// The value of a length or distance entry: its base plus the extra bits
// that follow its code in `bits`, the buffer as it was before the entry's
// bits were consumed.
// The low `n & 0xff` bits of x (n & 0xff below 32).  With `bmi2` that is
// one instruction; the compiler does not find it inside the loop, and its
// intrinsic cannot be inlined into code built for every processor, so it
// is spelt out for the variant that checked.
template <bool bmi2 = false>
KX_INLINE uint32_t low_bits(uint32_t x, uint32_t n) {
#ifdef KX_INFLATE_BMI2
    if constexpr (bmi2) {
        uint32_t r;
        asm("bzhi %2, %1, %0" : "=r"(r) : "r"(x), "r"(n));
        return r;
    }
#endif
    return x & ((1u << static_cast<uint8_t>(n)) - 1);
}

template <bool bmi2 = false>
KX_INLINE uint32_t entry_value(uint32_t e, uint64_t bits) {
    uint32_t taken = low_bits<bmi2>(static_cast<uint32_t>(bits), e);
    return (e >> 16) + (taken >> static_cast<uint8_t>(e >> 8));
}

inline void consume(uint32_t e, uint64_t& buffer, int& count) {
    buffer >>= e & 0xff;
    count -= static_cast<int>(e & 0xff);
}

// Follows a first-level link: its bits leave the buffer and the entry of
// the second level comes back.
inline uint32_t follow_link(const uint32_t* table, uint32_t e, uint64_t& buffer, int& count) {
    consume(e, buffer, count);
    return table[(e >> 16) + (buffer & ((1u << ((e >> 8) & 15)) - 1))];
}

// One symbol's entry through a table, with at least 15 bits in the buffer;
// only the code leaves the buffer, not its extra bits.
inline uint32_t lookup(const uint32_t* table, int bits, uint64_t& buffer, int& count) {
    uint32_t e = table[buffer & ((1u << bits) - 1)];
    if ((e & (entry_exceptional | entry_link)) == (entry_exceptional | entry_link))
        e = follow_link(table, e, buffer, count);
    return e;
}

bool build_fixed_tables(inflate_state* s) {
    uint8_t lengths[288];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    if (!build_table(s->litlen, litlen_capacity, lengths, 288, litlen_bits, litlen_entry))
        return false;
    memset(lengths, 5, 32);
    return build_table(s->distance, distance_capacity, lengths, 32, distance_bits, distance_entry);
}

int read_dynamic_tables(inflate_state* s) {
    int litlen_count = static_cast<int>(get_bits(s, 5)) + 257;
    int distance_count = static_cast<int>(get_bits(s, 5)) + 1;
    int length_count = static_cast<int>(get_bits(s, 4)) + 4;
    if (litlen_count > 286 || distance_count > 30) return status_corrupt;
    uint8_t lengths[288 + 32] = {};
    for (int i = 0; i < length_count; ++i)
        lengths[code_length_order[i]] = static_cast<uint8_t>(get_bits(s, 3));
    // The code-length code must be complete: a single code of length 1,
    // which build_table lets through, is not.
    int used_codes = 0;
    for (int i = 0; i < 19; ++i) used_codes += lengths[i] != 0;
    uint32_t length_table[1 << code_length_bits];
    if (used_codes < 2 ||
        !build_table(length_table, 1 << code_length_bits, lengths, 19, code_length_bits, plain_entry))
        return status_corrupt;

    int total = litlen_count + distance_count;
    for (int i = 0; i < total;) {
        if (s->count < 16) refill_slow(s);
        uint32_t e = length_table[s->buffer & ((1u << code_length_bits) - 1)];
        if (e & entry_exceptional) return status_corrupt;
        consume(e, s->buffer, s->count);
        int symbol = static_cast<int>((e >> 16) & 0x7fff);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        int repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return status_corrupt;
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(get_bits(s, 2));
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(get_bits(s, 3));
        } else {
            repeat = 11 + static_cast<int>(get_bits(s, 7));
        }
        if (repeat > total - i) return status_corrupt;
        memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (lengths[256] == 0) return status_corrupt;   // no end-of-block code
    if (!build_table(s->litlen, litlen_capacity, lengths, litlen_count, litlen_bits, litlen_entry) ||
        !build_table(s->distance, distance_capacity, lengths + litlen_count, distance_count,
                     distance_bits, distance_entry))
        return status_corrupt;
    return status_ok;
}

// ---- blocks ---------------------------------------------------------------

int inflate_stored(inflate_state* s) {
    align_to_byte(s);
    uint32_t length = get_bits(s, 16);
    uint32_t check = get_bits(s, 16);
    if (overrun(s)) return status_eof;
    if ((length ^ 0xffff) != check) return status_corrupt;
    // Bytes already in the bit buffer first, then straight from the area.
    while (length > 0 && s->count > 0) {
        s->window[s->position++] = static_cast<uint8_t>(get_bits(s, 8));
        --length;
        if (s->position >= output_area_size && !flush_window(s)) return status_write;
    }
    if (overrun(s)) return status_eof;
    if (s->count == 0) s->buffer = 0;   // drop the repeated bits of the next byte
    while (length > 0) {
        if (s->next == s->end) {
            if (s->input_ended) return status_eof;
            fill_input(s);
            continue;
        }
        uint32_t n = std::min(
            {length, static_cast<uint32_t>(s->end - s->next), output_area_size - s->position});
        memcpy(s->window + s->position, s->next, n);
        s->next += n;
        s->position += n;
        length -= n;
        if (s->position >= output_area_size && !flush_window(s)) return status_write;
    }
    return status_ok;
}

// Whether a match at `out` starts before the member's first byte.  Once the
// area has moved, `out` is at least a window into it and no distance
// reaches that far back, so the bytes before the area need no count here.
// Compared as addresses: the match's start may lie outside the area.
KX_INLINE bool reaches_before_member(const uint8_t* out, uint32_t distance, const uint8_t* window) {
    return reinterpret_cast<uintptr_t>(out) - distance < reinterpret_cast<uintptr_t>(window);
}

// An exceptional entry that is not a link: the end of the block, or a
// code the block's tables leave invalid.
int exceptional_status(uint32_t e, uint64_t& buffer, int& count) {
    if (!(e & entry_end)) return status_corrupt;
    consume(e, buffer, count);
    return status_ok;
}

// Decodes while at least fast_input_margin bytes of input are buffered and
// the output area has room, so no symbol checks either.  One refill gives
// 56 bits: three first-level literals (11 bits each) with the next lookup,
// or a length (code and extra bits, 20) with a distance (28).  Returns
// status_more when it leaves the fast region, else how the block ended.
template <bool bmi2>
KX_INLINE int inflate_fast_body(inflate_state* s) {
    constexpr uint32_t litlen_mask = (1u << litlen_bits) - 1;
    constexpr uint32_t distance_mask = (1u << distance_bits) - 1;
    const uint32_t* litlen = s->litlen;
    const uint32_t* distances = s->distance;
    uint8_t* const window = s->window;
    uint8_t* out = window + s->position;
    uint8_t* const out_end = window + output_area_size;
    uint64_t buffer = s->buffer;
    // Only the low byte of `count` is the bit count: taking an entry's bits
    // subtracts the whole entry, which borrows into the bytes above only.
    uint32_t count = static_cast<uint32_t>(s->count);
    const uint8_t* next = s->next;
    const uint8_t* const last_start = s->end - fast_input_margin;
    int status = status_more;
    auto take = [&](uint32_t entry) {
        buffer >>= entry & 63;
        count -= entry;
    };
    auto refill = [&] {
        buffer |= load_le64(next) << (count & 63);
        next += (~count >> 3) & 7;  // (63 - bits) / 8
        count |= 56;
    };
    auto follow = [&](const uint32_t* table, uint32_t entry) {
        take(entry);
        return table[(entry >> 16) + (buffer & ((1u << ((entry >> 8) & 15)) - 1))];
    };
    auto put_literal = [&](uint32_t entry) {
        *out++ = static_cast<uint8_t>(entry >> 16);
        take(entry);
    };

    // Every pass starts with at least 56 bits and the entry of the next
    // code already looked up, before the previous symbol was finished.
    refill();
    uint32_t e = litlen[buffer & litlen_mask];
    while (next <= last_start && out < out_end) {
        if (e & entry_literal) {
            put_literal(e);
            e = litlen[buffer & litlen_mask];
            if (e & entry_literal) {
                put_literal(e);
                e = litlen[buffer & litlen_mask];
                if (e & entry_literal) {
                    put_literal(e);
                    e = litlen[buffer & litlen_mask];
                    refill();
                    continue;
                }
            }
            refill();
        }
        if (e & entry_exceptional) {
            if (!(e & entry_link)) {
                status = e & entry_end ? status_ok : status_corrupt;
                take(e);
                break;
            }
            e = follow(litlen, e);
            if (e & entry_literal) {
                put_literal(e);
                e = litlen[buffer & litlen_mask];
                refill();
                continue;
            }
            if (e & entry_exceptional) {
                status = e & entry_end ? status_ok : status_corrupt;
                take(e);
                break;
            }
        }
        uint64_t bits = buffer;
        take(e);
        uint32_t length = entry_value<bmi2>(e, bits);
        uint32_t d = distances[buffer & distance_mask];
        if (d & entry_exceptional) {
            if (d & entry_link) d = follow(distances, d);
            if (d & entry_exceptional) {
                status = status_corrupt;
                break;
            }
        }
        bits = buffer;
        take(d);
        uint32_t distance = entry_value<bmi2>(d, bits);
        if (reaches_before_member(out, distance, window)) {
            status = status_corrupt;
            break;
        }
        refill();
        e = litlen[buffer & litlen_mask];
        copy_match(out, length, distance);
        out += length;
    }
    s->buffer = buffer;
    s->count = static_cast<int>(count & 0xff);
    s->next = next;
    s->position = static_cast<uint32_t>(out - window);
    return status;
}

int inflate_fast_portable(inflate_state* s) { return inflate_fast_body<false>(s); }

#ifdef KX_INFLATE_BMI2
// Shifts by a register amount and masks of n bits are one instruction each
// with BMI2, and the loop is mostly those.
__attribute__((target("bmi2"))) int inflate_fast_bmi2(inflate_state* s) {
    return inflate_fast_body<true>(s);
}
#endif

int inflate_fast(inflate_state* s) {
#ifdef KX_INFLATE_BMI2
    static const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (bmi2) return inflate_fast_bmi2(s);
#endif
    return inflate_fast_portable(s);
}

// Tops the bit buffer up to 56 bits; false once the input ran out under a
// code already taken.
bool refill_checked(inflate_state* s) {
    if (s->end - s->next >= 8) {
        refill_fast(s->buffer, s->count, s->next);
        return true;
    }
    return refill_slow(s);
}

// One symbol, every refill checked: for the end of the input, where the
// fast loop would read past it.
int inflate_careful(inflate_state* s) {
    if (!refill_checked(s)) return status_eof;
    uint32_t e = lookup(s->litlen, litlen_bits, s->buffer, s->count);
    if (e & entry_literal) {
        s->window[s->position++] = static_cast<uint8_t>(e >> 16);
        consume(e, s->buffer, s->count);
        return status_more;
    }
    if (e & entry_exceptional) return exceptional_status(e, s->buffer, s->count);
    uint64_t bits = s->buffer;
    consume(e, s->buffer, s->count);
    uint32_t length = entry_value(e, bits);
    uint32_t d = lookup(s->distance, distance_bits, s->buffer, s->count);
    if (d & entry_exceptional) return status_corrupt;
    bits = s->buffer;
    consume(d, s->buffer, s->count);
    uint32_t distance = entry_value(d, bits);
    if (reaches_before_member(s->window + s->position, distance, s->window)) return status_corrupt;
    copy_match(s->window + s->position, length, distance);
    s->position += length;
    return status_more;
}

int inflate_codes(inflate_state* s) {
    for (;;) {
        if (s->position >= output_area_size && !flush_window(s)) return status_write;
        // Reading ahead keeps the fast loop going up to the input's end.
        if (s->end - s->next < fast_input_margin && !s->input_ended) fill_input(s);
        int status = s->end - s->next >= fast_input_margin ? inflate_fast(s) : inflate_careful(s);
        if (status != status_more) return overrun(s) ? status_eof : status;
    }
}

int inflate_member(inflate_state* s) {
    for (;;) {
        uint32_t last = get_bits(s, 1);
        uint32_t type = get_bits(s, 2);
        int status;
        if (type == 0) {
            status = inflate_stored(s);
        } else if (type == 1) {
            status = build_fixed_tables(s) ? inflate_codes(s) : status_corrupt;
        } else if (type == 2) {
            status = read_dynamic_tables(s);
            if (status == status_ok) status = inflate_codes(s);
        } else {
            status = status_corrupt;
        }
        if (status == status_corrupt && overrun(s)) status = status_eof;
        if (status != status_ok) return status;
        if (last) return status_ok;
    }
}

// The fixed header after the magic, and the optional fields.
bool read_member_header(inflate_state* s) {
    uint32_t method = get_bits(s, 8);
    uint32_t flags = get_bits(s, 8);
    get_bits(s, 32);   // modification time
    get_bits(s, 16);   // extra flags, system
    if (method != 8 || overrun(s)) return false;
    if (flags & 4) {
        uint32_t length = get_bits(s, 16);
        while (length-- && !overrun(s)) get_bits(s, 8);
    }
    for (uint32_t text_flag : {8u, 16u}) {
        if (flags & text_flag)
            while (get_bits(s, 8) != 0 && !overrun(s)) {
            }
    }
    if (flags & 2) get_bits(s, 16);
    return !overrun(s);
}

enum class after_member { end, member, garbage };

// What follows a member's trailer: the end of the input, zero padding up to
// a block boundary (as tape and flash images carry; also the end), the magic
// of another member, or anything else.  Consumes the magic of a member.
after_member look_past_member(inflate_state* s) {
    uint32_t first = get_bits(s, 8);
    if (overrun(s)) return after_member::end;
    if (first == gzip_magic[0]) {
        uint32_t second = get_bits(s, 8);
        return !overrun(s) && second == gzip_magic[1] ? after_member::member : after_member::garbage;
    }
    if (first != 0) return after_member::garbage;
    for (;;) {
        uint32_t byte = get_bits(s, 8);
        if (overrun(s)) return after_member::end;
        if (byte != 0) return after_member::garbage;
    }
}

}  // namespace

int gunzip_stream(int source, int destination) {
    inflate_state* s = static_cast<inflate_state*>(checked_alloc(sizeof(inflate_state)));
    s->source = source;
    s->destination = destination;
    s->input = static_cast<uint8_t*>(checked_alloc(input_area_size));
    s->next = s->end = s->input;
    s->input_ended = false;
    s->buffer = 0;
    s->count = 0;
    s->padded_bits = 0;
    s->window = static_cast<uint8_t*>(checked_alloc(output_area_size + output_slack));
    int result = 0;
    for (;;) {
        s->position = s->pending = 0;
        s->flushed = 0;
        s->crc = 0;
        if (!read_member_header(s)) {
            warn_message("corrupted data");
            result = -1;
            break;
        }
        int status = inflate_member(s);
        if (status == status_ok && !flush_window(s)) status = status_write;
        if (status != status_ok) {
            if (status == status_write) {
                warn_errno("write");
            } else {
                // What was decoded before a fault is delivered too; after
                // the input ran out the last symbols may come from padding.
                if (status == status_corrupt) flush_window(s);
                warn_message(status == status_eof ? "unexpected end of file" : "corrupted data");
            }
            result = -1;
            break;
        }
        align_to_byte(s);
        uint32_t stored_crc = get_bits(s, 32);
        uint32_t stored_length = get_bits(s, 32);
        if (overrun(s)) {
            warn_message("unexpected end of file");
            result = -1;
            break;
        }
        if (stored_crc != s->crc) {
            warn_message("crc error");
            result = -1;
            break;
        }
        if (stored_length != static_cast<uint32_t>(s->flushed)) {
            warn_message("incorrect length");
            result = -1;
        }
        after_member next = look_past_member(s);
        if (next == after_member::garbage) {
            warn_message("trailing garbage after compressed data");
            result = -1;
        }
        if (next != after_member::member) break;
    }
    free(s->window);
    free(s->input);
    free(s);
    return result;
}
