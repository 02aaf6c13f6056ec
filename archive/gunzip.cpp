// gzip decoder: member headers and trailers after RFC 1952, the DEFLATE
// data after RFC 1951 (stored, fixed and dynamic Huffman blocks).
//
// Input passes through a 64-bit bit buffer filled eight bytes at a time
// from the 32 KiB input area; header, trailer and stored bytes are read
// through the same buffer, so no byte fetched ahead is ever lost.  Huffman
// codes are decoded with one table lookup on the next 10 (literal/length)
// or 8 (distance) bits, plus a second lookup for longer codes.  Output goes
// straight into an output area that also serves as the window: when it
// fills it is checked and written out, and its last 32 KiB move to the
// front for the matches that follow.  Matches therefore never wrap, and the
// slack behind the area lets a symbol run and a match write whole words
// past the limit before the next check.
#include "archive/gunzip.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "archive/crc32.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

namespace {

constexpr int input_area_size = 32 * 1024;
constexpr uint32_t window_size = 32 * 1024;  // the largest distance
constexpr uint32_t output_area_size = window_size + 128 * 1024;
// One loop step writes at most a literal run (one per bit of a full bit
// buffer), a longest match and the word a copy may write past it.
constexpr uint32_t output_slack = 64 + 258 + 8;

// Table entry: bits 0-7 the code length to consume (for a link: the first
// level's width), bits 8-11 extra bits (for a link: the second level's
// width), bits 12-14 the kind, bits 16-31 the value (literal byte, length
// or distance base, or the link's start index).
enum : uint32_t {
    kind_literal = 0,
    kind_base = 1u << 12,   // length or distance base with extra bits
    kind_end = 2u << 12,
    kind_link = 3u << 12,
    kind_invalid = 4u << 12,
    kind_mask = 7u << 12,
};
constexpr int litlen_bits = 10, distance_bits = 8, code_length_bits = 7;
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

enum inflate_status { status_ok, status_corrupt, status_eof, status_write };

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
    uint64_t base;          // bytes of this member before the area's start
    uint64_t flushed;       // bytes of this member written out
    uint32_t crc;
    uint32_t litlen[litlen_capacity];
    uint32_t distance[distance_capacity];
};

uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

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
        s->base += drop;
        s->position = window_size;
    }
    s->pending = s->position;
    return n >= 0;
}

// A match inside the area; words of 8 may run up to 7 bytes past it.
inline void copy_match(uint8_t* to, uint32_t length, uint32_t distance) {
    const uint8_t* from = to - distance;
    uint8_t* end = to + length;
    if (distance >= 8) {
        do {
            memcpy(to, from, 8);
            to += 8;
            from += 8;
        } while (to < end);
    } else if (distance == 1) {
        memset(to, *from, length);
    } else {
        while (to < end) *to++ = *from++;
    }
}

// ---- Huffman tables -------------------------------------------------------

uint32_t reverse_bits(uint32_t code, int length) {
    uint32_t r = 0;
    for (int i = 0; i < length; ++i, code >>= 1) r = r << 1 | (code & 1);
    return r;
}

// Builds a two-level decoding table from the code lengths of `symbols`
// symbols, whose entries (without length) come from make_entry.  Rejects an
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

    for (int i = 0; i < (1 << bits); ++i) table[i] = kind_invalid;
    int next_free = 1 << bits, prefix = -1, sub_bits = 0, sub_start = 0;
    for (int k = 0; k < used; ++k) {
        int symbol = order[k], len = lengths[symbol];
        uint32_t reversed = reverse_bits(static_cast<uint32_t>(codes[k]), len);
        uint32_t entry = make_entry(symbol);
        if (len <= bits) {
            for (uint32_t i = reversed; i < (1u << bits); i += 1u << len) table[i] = entry | len;
            continue;
        }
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
            for (int i = 0; i < (1 << sub_bits); ++i) table[sub_start + i] = kind_invalid;
            table[top] = kind_link | static_cast<uint32_t>(sub_bits) << 8 |
                         static_cast<uint32_t>(sub_start) << 16 | static_cast<uint32_t>(bits);
        }
        for (uint32_t i = reversed >> bits; i < (1u << sub_bits); i += 1u << (len - bits))
            table[sub_start + i] = entry | static_cast<uint32_t>(len - bits);
    }
    return true;
}

uint32_t litlen_entry(int symbol) {
    if (symbol < 256) return kind_literal | static_cast<uint32_t>(symbol) << 16;
    if (symbol == 256) return kind_end;
    if (symbol > 285) return kind_invalid;
    int i = symbol - 257;
    return kind_base | static_cast<uint32_t>(length_extra[i]) << 8 |
           static_cast<uint32_t>(length_base[i]) << 16;
}

uint32_t distance_entry(int symbol) {
    if (symbol >= 30) return kind_invalid;
    uint32_t extra = symbol < 4 ? 0 : static_cast<uint32_t>(symbol / 2 - 1);
    return kind_base | extra << 8 | static_cast<uint32_t>(distance_base[symbol]) << 16;
}

uint32_t plain_entry(int symbol) { return kind_literal | static_cast<uint32_t>(symbol) << 16; }

// One symbol through a table, with at least 15 bits in the buffer.
inline uint32_t decode_entry(const uint32_t* table, int bits, uint64_t& buffer, int& count) {
    uint32_t e = table[buffer & ((1u << bits) - 1)];
    if ((e & kind_mask) == kind_link) {
        buffer >>= bits;
        count -= bits;
        e = table[(e >> 16) + (buffer & ((1u << ((e >> 8) & 15)) - 1))];
    }
    buffer >>= e & 0xff;
    count -= e & 0xff;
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
        uint32_t e = decode_entry(length_table, code_length_bits, s->buffer, s->count);
        if ((e & kind_mask) == kind_invalid) return status_corrupt;
        int symbol = static_cast<int>(e >> 16);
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

int inflate_codes(inflate_state* s) {
    const uint32_t* litlen = s->litlen;
    const uint32_t* distances = s->distance;
    uint8_t* window = s->window;
    uint64_t buffer = s->buffer;
    int count = s->count;
    const uint8_t* next = s->next;
    const uint8_t* end = s->end;
    uint32_t position = s->position;
    uint64_t base = s->base;
    int status = status_ok;
    auto save = [&] {
        s->buffer = buffer;
        s->count = count;
        s->next = next;
        s->position = position;
    };
    auto load = [&] {
        buffer = s->buffer;
        count = s->count;
        next = s->next;
        end = s->end;
        position = s->position;
        base = s->base;
    };
    // Tops the bit buffer up; false once the input ran out under a code.
    auto refill = [&] {
        if (end - next >= 8) {
            refill_fast(buffer, count, next);
            return true;
        }
        save();
        bool intact = refill_slow(s);
        load();
        return intact;
    };
    for (;;) {
        if (position >= output_area_size) {
            save();
            if (!flush_window(s)) return status_write;
            load();
        }
        // 56 bits cover a length code with its extra bits and a distance
        // code with its extra bits (15 + 5 + 15 + 13).
        if (!refill()) {
            status = status_eof;
            break;
        }
        uint32_t e = decode_entry(litlen, litlen_bits, buffer, count);
        // Runs of literals take further codes while the buffer holds one.
        bool more_bits = true;
        while ((e & kind_mask) == kind_literal) {
            window[position++] = static_cast<uint8_t>(e >> 16);
            if (count < 15) {
                more_bits = false;
                break;
            }
            e = decode_entry(litlen, litlen_bits, buffer, count);
        }
        if (!more_bits) continue;
        uint32_t kind = e & kind_mask;
        if (kind != kind_base) {
            if (kind != kind_end) status = status_corrupt;
            break;
        }
        if (count < 5 + 15 + 13 && !refill()) {
            status = status_eof;
            break;
        }
        uint32_t extra = (e >> 8) & 15;
        uint32_t length = (e >> 16) + static_cast<uint32_t>(buffer & ((1u << extra) - 1));
        buffer >>= extra;
        count -= static_cast<int>(extra);

        e = decode_entry(distances, distance_bits, buffer, count);
        if ((e & kind_mask) != kind_base) {
            status = status_corrupt;
            break;
        }
        extra = (e >> 8) & 15;
        uint32_t distance = (e >> 16) + static_cast<uint32_t>(buffer & ((1u << extra) - 1));
        buffer >>= extra;
        count -= static_cast<int>(extra);
        if (distance > base + position) {  // before the start of the member
            status = status_corrupt;
            break;
        }
        copy_match(window + position, length, distance);
        position += length;
    }
    save();
    if (overrun(s)) status = status_eof;
    return status;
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
        s->base = s->flushed = 0;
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
