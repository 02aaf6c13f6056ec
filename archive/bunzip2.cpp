// bzip2 stream decoder, after the published block-sorting format: each block
// carries Huffman-coded move-to-front/run-length symbols, which give the last
// column of the sorted rotations; the inverse Burrows-Wheeler transform and
// the final run-length step restore the bytes, checked by the block CRC and
// the combined CRC of the stream.
#include "archive/bunzip2.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "archive/byte_order.h"
#include "archive/crc32.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"

// The decoder is the hot path of --help and of every bzip2 archive; it is
// worth the few hundred bytes that full optimisation costs over -Os.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

namespace {

constexpr int max_groups = 6;
constexpr int max_alpha = 258;           // 256 MTF values + RUNA/RUNB - 1 + end of block
constexpr int max_code_length = 20;
constexpr int max_selectors = 18002;     // 900000 symbols / 50 plus slack
constexpr int symbols_per_group = 50;
constexpr int fast_bits = 10;            // first-level lookup width
constexpr int input_area_size = 64 * 1024;
constexpr int output_chunk = 64 * 1024;  // the stream worker's writes
constexpr uint64_t block_magic = 0x314159265359ull;
constexpr uint64_t end_magic = 0x177245385090ull;
constexpr uint32_t max_run_weight = 2 * 1024 * 1024;

// The walk of the inverse transform is cut into segments at a few rows;
// `walkers` segments are walked at once, each a chain of dependent loads,
// so that many loads are in flight where one chain has one.
constexpr int walkers = 8;
constexpr int max_segments = 64;
constexpr uint32_t chunk_size = 1024;  // walked bytes are kept in chunks
constexpr int max_chunks = 900000 / chunk_size + max_segments + 2;
constexpr uint32_t link_mask = 0xfffff;         // links are below 900000
constexpr uint32_t segment_mark = 0x80000000u;  // set on the first row of a segment
constexpr uint16_t no_chunk = 0xffff;

// One Huffman table.  Codes are canonical: ordered by length, then by symbol.
// fast[] maps the next fast_bits bits to symbol << 5 | length for codes no
// longer than that; 0 sends the decoder to the limit search.
struct huffman_table {
    uint16_t fast[1 << fast_bits];
    uint32_t limit[max_code_length + 1];   // end of the length-L codes, left-aligned to 20 bits
    int32_t offset[max_code_length + 1];   // code value + offset = index into symbols
    uint16_t symbols[max_alpha];
    int max_length;
};

// A stretch of the block in text order, from `row` up to the first row of
// `successor`.
struct segment {
    uint32_t row;
    uint16_t first_chunk, successor;
};

// One chain of the walk: the next row and where its byte goes.
struct walker {
    uint32_t row;
    int segment, chunk;
    uint8_t* to;
    uint8_t* end;
};

// The bit reader: buffer holds `count` valid bits at its top.
struct bit_reader {
    uint64_t buffer;
    int count;
    const uint8_t* next;
    const uint8_t* end;
};

}  // namespace

struct bzip2_state {
    bit_reader bits;
    int source;                 // descriptor, or -1 for a block in memory
    uint8_t* input_area;
    uint64_t padded_bits;  // zero bits supplied after the input ended
    uint32_t stored_combined_crc, computed_combined_crc;
    bool crc_failed;            // a block's or a stream's CRC did not match
    bool trailing_garbage;      // bytes after the last stream that are not padding
    int status;                 // 0 while decoding, else the code to return
    // Work area: level x 100000 entries; low 8 bits the byte of the last
    // column, the next 20 bits the link of the inverse transform, the top
    // bit marks the first row of a segment.
    uint32_t* work;
    uint32_t block_limit;
    // The walked block: each segment's bytes in a list of chunks of `pool`.
    uint8_t* pool;
    uint16_t chunk_next[max_chunks];
    uint16_t chunk_used[max_chunks];
    int chunks_taken;
    segment segments[max_segments + 1];
    int segment_count, first_segment;
    // Output of the current block: the walked bytes not yet through the
    // final run-length step, from `piece`, then from the reading position.
    const uint8_t* piece;
    uint32_t piece_left, left;  // left: bytes of the block after the piece
    int read_segment, read_chunk;
    uint32_t block_crc, stored_block_crc;
    int last_byte, run_length, repeat;
    bool block_active;
    // Tables of the block being decoded.
    uint8_t selectors[max_selectors];
    huffman_table tables[max_groups];
};

namespace {

// Tops the buffer up to at least 56 bits from 8 buffered input bytes.
inline void refill_fast(bit_reader& b) {
    b.buffer |= load_be64(b.next) >> b.count;
    b.next += (63 - b.count) >> 3;
    b.count |= 56;
}

bool fetch_input(bzip2_state* s) {
    if (s->source < 0) return false;
    ssize_t n = read_retry(s->source, s->input_area, input_area_size);
    if (n <= 0) return false;
    s->bits.next = s->input_area;
    s->bits.end = s->input_area + n;
    return true;
}

// Tops the buffer up byte by byte near the end of the input; past the end it
// supplies zero bits and counts them.  False once such bits were consumed.
bool refill_slow(bzip2_state* s) {
    bit_reader& b = s->bits;
    bool intact = s->padded_bits <= static_cast<uint64_t>(b.count);
    while (b.count < 56) {   // at most 63 bits: refill_fast shifts by the count
        if (b.end - b.next >= 8) {
            refill_fast(b);
            break;
        }
        if (b.next == b.end && !fetch_input(s)) {
            s->padded_bits += 8;
            b.count += 8;
            continue;
        }
        b.buffer |= static_cast<uint64_t>(*b.next++) << (56 - b.count);
        b.count += 8;
    }
    return intact;
}

inline void refill(bzip2_state* s) {
    if (s->bits.end - s->bits.next >= 8)
        refill_fast(s->bits);
    else
        refill_slow(s);
}

bool input_overrun(const bzip2_state* s) {
    return s->padded_bits > static_cast<uint64_t>(s->bits.count);
}

// n is 1 to 24.
uint32_t get_bits(bzip2_state* s, int n) {
    if (s->bits.count < n) refill(s);
    uint32_t v = static_cast<uint32_t>(s->bits.buffer >> (64 - n));
    s->bits.buffer <<= n;
    s->bits.count -= n;
    return v;
}

uint32_t get_32(bzip2_state* s) {
    uint32_t high = get_bits(s, 16);
    return high << 16 | get_bits(s, 16);
}

// Moves mtf[index] to the front, a machine word at a time: most moves are
// short, and the call to memmove that a byte loop becomes costs more than
// the move.  index is 1 to 255.
inline void move_to_front(uint8_t* mtf, int index) {
    using word = uintptr_t;
    constexpr int size = sizeof(word);
    const uint8_t value = mtf[index];
    int i = index;
    // Whole words from the top down: [i - size, i) to [i - size + 1, i + 1).
    for (; i >= size; i -= size) {
        word w;
        memcpy(&w, mtf + i - size, size);
        memcpy(mtf + i - size + 1, &w, size);
    }
    // The first word: the value, then bytes [0, i) one place up, then the
    // bytes beyond i as they are now.
    word w;
    memcpy(&w, mtf, size);
    word moved, keep;
    if constexpr (std::endian::native == std::endian::little) {
        moved = w << 8 | value;
        keep = i + 1 >= size ? 0 : ~word{0} << 8 * (i + 1);
    } else {
        moved = w >> 8 | static_cast<word>(value) << 8 * (size - 1);
        keep = i + 1 >= size ? 0 : ~word{0} >> 8 * (i + 1);
    }
    w = (moved & ~keep) | (w & keep);
    memcpy(mtf, &w, size);
}

// Builds the canonical decoding table; false for an over-subscribed code.
bool build_table(huffman_table* t, const uint8_t* lengths, int alpha_size) {
    int count[max_code_length + 1] = {};
    for (int i = 0; i < alpha_size; ++i) ++count[lengths[i]];
    int start[max_code_length + 1];
    uint32_t code = 0;
    int index = 0;
    t->max_length = 0;
    for (int len = 1; len <= max_code_length; ++len) {
        start[len] = index;
        t->offset[len] = index - static_cast<int32_t>(code);
        code += count[len];
        index += count[len];
        if (code > (1u << len)) return false;
        t->limit[len] = code << (max_code_length - len);
        if (count[len]) t->max_length = len;
        code <<= 1;
    }
    for (int i = 0; i < alpha_size; ++i) t->symbols[start[lengths[i]]++] = static_cast<uint16_t>(i);
    memset(t->fast, 0, sizeof t->fast);
    for (int len = 1, i = 0; len <= fast_bits; ++len) {
        for (int k = 0; k < count[len]; ++k, ++i) {
            uint32_t c = static_cast<uint32_t>(i - t->offset[len]);   // this symbol's code
            uint16_t entry = static_cast<uint16_t>(t->symbols[i] << 5 | len);
            uint32_t first = c << (fast_bits - len), last = (c + 1) << (fast_bits - len);
            for (uint32_t e = first; e < last; ++e) t->fast[e] = entry;
        }
    }
    return true;
}

// Decodes one symbol of a code longer than fast_bits, or -1 for none.
int decode_long(const huffman_table* t, bit_reader& b) {
    uint32_t v = static_cast<uint32_t>(b.buffer >> (64 - max_code_length));
    for (int len = fast_bits + 1; len <= t->max_length; ++len) {
        if (v < t->limit[len]) {
            b.buffer <<= len;
            b.count -= len;
            return t->symbols[(v >> (max_code_length - len)) + t->offset[len]];
        }
    }
    return -1;
}

// Inverse transform: links every entry to the row that follows it.
// counts: the entries of each byte value.
void link_entries(uint32_t* work, uint32_t* counts, uint32_t entries) {
    uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        uint32_t n = counts[c];
        counts[c] = sum;
        sum += n;
    }
    for (uint32_t i = 0; i < entries; ++i) work[counts[work[i] & 0xff]++] |= i << 8;
}

// The first rows of the segments: evenly spaced rows, whose places in the
// text are as good as random, and the row of the block's first byte.
// Sorted, so that the segment starting at a row can be searched.
void choose_segments(bzip2_state* s, uint32_t first_row, uint32_t entries) {
    int count = static_cast<int>(std::min<uint32_t>(max_segments, entries));
    int n = 0;
    bool placed = false;
    for (int k = 0; k < count; ++k) {
        uint32_t row = static_cast<uint32_t>(static_cast<uint64_t>(k) * entries / count);
        if (!placed && first_row <= row) {
            placed = true;
            s->first_segment = n;
            s->segments[n++].row = first_row;
            if (first_row == row) continue;
        }
        s->segments[n++].row = row;
    }
    if (!placed) {
        s->first_segment = n;
        s->segments[n++].row = first_row;
    }
    s->segment_count = n;
    for (int i = 0; i < n; ++i) s->work[s->segments[i].row] |= segment_mark;
}

int find_segment(const bzip2_state* s, uint32_t row) {
    const segment* begin = s->segments;
    const segment* at = std::lower_bound(begin, begin + s->segment_count, row,
                                         [](const segment& g, uint32_t r) { return g.row < r; });
    return static_cast<int>(at - begin);
}

void take_chunk(bzip2_state* s, walker& w) {
    int chunk = s->chunks_taken++;
    s->chunk_next[chunk] = no_chunk;
    w.chunk = chunk;
    w.to = s->pool + static_cast<size_t>(chunk) * chunk_size;
    w.end = w.to + chunk_size;
}

// Starts a walker on a segment with its first row, which carries the mark.
void start_segment(bzip2_state* s, walker& w, int index) {
    take_chunk(s, w);
    s->segments[index].first_chunk = static_cast<uint16_t>(w.chunk);
    w.segment = index;
    uint32_t entry = s->work[s->segments[index].row];
    *w.to++ = static_cast<uint8_t>(entry);
    w.row = entry >> 8 & link_mask;
}

void close_chunk(bzip2_state* s, const walker& w) {
    s->chunk_used[w.chunk] =
        static_cast<uint16_t>(w.to - (s->pool + static_cast<size_t>(w.chunk) * chunk_size));
}

// The walker reached a marked row (its segment ends: true to go on with the
// next segment, false when none is left) or filled its chunk.
bool serve_walker(bzip2_state* s, walker& w, uint32_t entry, int* next_segment) {
    close_chunk(s, w);
    if (!(entry & segment_mark)) {
        int full = w.chunk;
        take_chunk(s, w);
        s->chunk_next[full] = static_cast<uint16_t>(w.chunk);
        return true;
    }
    s->segments[w.segment].successor = static_cast<uint16_t>(find_segment(s, w.row));
    if (*next_segment >= s->segment_count) return false;
    start_segment(s, w, (*next_segment)++);
    return true;
}

// The hot loop: all walkers a step at a time, one load each, independent of
// each other, as long as none reaches a marked row or the end of its chunk.
void walk_all(walker* ws, const uint32_t* work) {
    uint32_t row[walkers];
    uint32_t room = chunk_size;
    for (int k = 0; k < walkers; ++k) {
        row[k] = ws[k].row;
        room = std::min(room, static_cast<uint32_t>(ws[k].end - ws[k].to));
    }
    uint32_t i = 0;
    for (; i < room; ++i) {
        uint32_t entry[walkers], marks = 0;
#pragma GCC unroll 8
        for (int k = 0; k < walkers; ++k) {
            entry[k] = work[row[k]];
            marks |= entry[k];
        }
        if (marks & segment_mark) break;
#pragma GCC unroll 8
        for (int k = 0; k < walkers; ++k) {
            ws[k].to[i] = static_cast<uint8_t>(entry[k]);
            row[k] = entry[k] >> 8;
        }
    }
    for (int k = 0; k < walkers; ++k) {
        ws[k].row = row[k];
        ws[k].to += i;
    }
}

// Walks the whole block into the pool.  Every row is walked at most once,
// and every cycle of links holding a marked row ends; following the
// successors from the first segment yields the block, and where the links
// form more than one cycle (a block that repeats itself, or damage) it
// goes round its cycle as one chain would.
void walk_block(bzip2_state* s, uint32_t first_row, uint32_t entries) {
    choose_segments(s, first_row, entries);
    s->chunks_taken = 0;
    walker ws[walkers];
    int active = 0, next_segment = 0;
    while (active < walkers && next_segment < s->segment_count)
        start_segment(s, ws[active++], next_segment++);
    const uint32_t* work = s->work;
    while (active) {
        if (active == walkers) walk_all(ws, work);
        // One step each, or the end of a segment or of a chunk.
        for (int k = 0; k < active; ++k) {
            walker& w = ws[k];
            uint32_t entry = work[w.row];
            if ((entry & segment_mark) || w.to == w.end) {
                if (!serve_walker(s, w, entry, &next_segment)) {
                    w = ws[--active];
                    --k;
                }
                continue;
            }
            *w.to++ = static_cast<uint8_t>(entry);
            w.row = entry >> 8;
        }
    }
    s->read_segment = s->first_segment;
    s->read_chunk = s->segments[s->first_segment].first_chunk;
    s->piece_left = 0;
    s->left = entries;
}

// The next walked bytes in text order; false at the block's end.
bool next_piece(bzip2_state* s) {
    if (s->left == 0) return false;
    int chunk = s->read_chunk;
    s->piece = s->pool + static_cast<size_t>(chunk) * chunk_size;
    s->piece_left = std::min<uint32_t>(s->chunk_used[chunk], s->left);
    s->left -= s->piece_left;
    if (s->chunk_next[chunk] != no_chunk) {
        s->read_chunk = s->chunk_next[chunk];
    } else {
        s->read_segment = s->segments[s->read_segment].successor;
        s->read_chunk = s->segments[s->read_segment].first_chunk;
    }
    return true;
}

// Reads the block header and its Huffman data into the work area and walks
// the block.  Returns 0, -1 at the end of the stream, or an error code.
int read_block(bzip2_state* s) {
    uint64_t magic = static_cast<uint64_t>(get_bits(s, 24)) << 24;
    magic |= get_bits(s, 24);
    if (magic == end_magic) {
        s->stored_combined_crc = get_32(s);
        if (input_overrun(s)) return bunzip2_truncated;
        if (s->stored_combined_crc != s->computed_combined_crc) s->crc_failed = true;
        return bunzip2_end;
    }
    if (input_overrun(s)) return bunzip2_truncated;
    if (magic != block_magic) return bunzip2_not_bzip2;
    s->stored_block_crc = get_32(s);
    if (get_bits(s, 1)) return bunzip2_randomised;
    uint32_t origin = get_bits(s, 24);

    // The byte values in use, in order; the MTF list starts as this order.
    uint8_t mtf[256] = {};
    int in_use = 0;
    uint32_t used_map = get_bits(s, 16);
    for (int i = 0; i < 16; ++i) {
        if (!(used_map & (0x8000u >> i))) continue;
        uint32_t bits = get_bits(s, 16);
        for (int j = 0; j < 16; ++j)
            if (bits & (0x8000u >> j)) mtf[in_use++] = static_cast<uint8_t>(i * 16 + j);
    }
    if (in_use == 0) return bunzip2_corrupt;
    int alpha_size = in_use + 2;

    int groups = static_cast<int>(get_bits(s, 3));
    int selector_count = static_cast<int>(get_bits(s, 15));
    if (groups < 2 || groups > max_groups || selector_count < 1) return bunzip2_corrupt;
    uint8_t group_order[max_groups] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < selector_count; ++i) {
        int j = 0;
        while (get_bits(s, 1)) {
            if (++j >= groups) return bunzip2_corrupt;
        }
        uint8_t g = group_order[j];
        for (; j > 0; --j) group_order[j] = group_order[j - 1];
        group_order[0] = g;
        // Selectors beyond any block's need are read and dropped.
        if (i < max_selectors) s->selectors[i] = g;
    }
    selector_count = std::min(selector_count, max_selectors);

    for (int t = 0; t < groups; ++t) {
        uint8_t lengths[max_alpha];
        int len = static_cast<int>(get_bits(s, 5));
        for (int i = 0; i < alpha_size; ++i) {
            for (;;) {
                if (len < 1 || len > max_code_length) return bunzip2_corrupt;
                if (!get_bits(s, 1)) break;
                len += get_bits(s, 1) ? -1 : 1;
            }
            lengths[i] = static_cast<uint8_t>(len);
        }
        if (!build_table(&s->tables[t], lengths, alpha_size)) return bunzip2_corrupt;
    }
    if (input_overrun(s)) return bunzip2_truncated;

    // Huffman symbols: RUNA (0) and RUNB (1) give the repeat count of the
    // front byte in bijective base 2; 2 .. in_use move the byte at index
    // symbol - 1 to the front; in_use + 1 ends the block.
    uint32_t* work = s->work;
    const uint32_t limit = s->block_limit;
    const int end_of_block = in_use + 1;
    uint32_t counts[256] = {};
    uint32_t filled = 0, run = 0, run_weight = 1;
    int next_selector = 0, left_in_group = 0;
    const huffman_table* table = nullptr;
    bit_reader b = s->bits;
    auto fail = [&](int code) {
        s->bits = b;
        return code;
    };
    for (;;) {
        if (left_in_group == 0) {
            if (next_selector >= selector_count) return fail(bunzip2_corrupt);
            table = &s->tables[s->selectors[next_selector++]];
            left_in_group = symbols_per_group;
        }
        --left_in_group;
        if (b.count < max_code_length) {
            if (b.end - b.next >= 8) {
                refill_fast(b);
            } else {
                s->bits = b;
                bool ok = refill_slow(s);
                b = s->bits;
                if (!ok) return fail(bunzip2_truncated);
            }
        }
        int symbol;
        uint16_t entry = table->fast[b.buffer >> (64 - fast_bits)];
        if (entry) {
            symbol = entry >> 5;
            b.buffer <<= entry & 31;
            b.count -= entry & 31;
        } else {
            symbol = decode_long(table, b);
            if (symbol < 0) return fail(bunzip2_corrupt);
        }
        if (symbol <= 1) {
            run += run_weight << symbol;
            run_weight <<= 1;
            if (run_weight > max_run_weight) return fail(bunzip2_corrupt);
            continue;
        }
        if (run) {
            if (run > limit - filled) return fail(bunzip2_corrupt);
            uint8_t front = mtf[0];
            counts[front] += run;
            // Four at a time: the work area has room behind its limit.
            uint32_t* to = work + filled;
            uint32_t* const stop = to + run;
            do {
                to[0] = to[1] = to[2] = to[3] = front;
                to += 4;
            } while (to < stop);
            filled += run;
            run = 0;
            run_weight = 1;
        }
        if (symbol == end_of_block) break;
        int index = symbol - 1;
        uint8_t value = mtf[index];
        move_to_front(mtf, index);
        if (filled >= limit) return fail(bunzip2_corrupt);
        work[filled++] = value;
        ++counts[value];
    }
    s->bits = b;
    if (input_overrun(s)) return bunzip2_truncated;
    if (origin >= filled) return bunzip2_corrupt;

    link_entries(work, counts, filled);
    walk_block(s, work[origin] >> 8, filled);
    s->block_crc = 0;
    s->last_byte = -1;
    s->run_length = 0;
    s->repeat = 0;
    s->block_active = true;
    return 0;
}

// Errors found after the input ran out are reported as its early end.
int decode_block(bzip2_state* s) {
    int result = read_block(s);
    if (result < bunzip2_end && input_overrun(s)) result = bunzip2_truncated;
    return result;
}

constexpr int word_size = sizeof(uintptr_t);

// Copies whole words of bytes of which none equals the one before it (nor
// the first `last`): no run of four can end inside them.  Stops at the
// first word with an equal neighbour, which the caller takes byte by byte.
inline void copy_unrepeated(const uint8_t** from, const uint8_t* stop, uint8_t** to,
                            const uint8_t* end, int* last, int* run) {
    using word = uintptr_t;
    constexpr word ones = ~word{0} / 0xff, highs = ones << 7;
    constexpr int top = 8 * (word_size - 1);
    const uint8_t* in = *from;
    uint8_t* out = *to;
    word before = static_cast<uint8_t>(*last);  // -1 at the block's start: taken as 0xff
    while (stop - in >= word_size && end - out >= word_size) {
        word w;
        memcpy(&w, in, word_size);
        // Each byte's neighbour before it, in the same place of a word.
        word previous;
        if constexpr (std::endian::native == std::endian::little)
            previous = w << 8 | before;
        else
            previous = w >> 8 | before << top;
        word d = w ^ previous;
        if ((d - ones) & ~d & highs) break;  // some byte equals the one before
        memcpy(out, in, word_size);
        in += word_size;
        out += word_size;
        before = in[-1];
    }
    if (in != *from) {
        *last = in[-1];
        *run = 1;
    }
    *from = in;
    *to = out;
}

// Delivers bytes of the current block, undoing the final run-length step
// (four equal bytes are followed by a count of further copies); the CRC
// runs over what was delivered, a whole piece at a time.
int output_block(bzip2_state* s, uint8_t* out, int count) {
    int last = s->last_byte, run = s->run_length, repeat = s->repeat;
    uint8_t* p = out;
    uint8_t* const end = out + count;
    while (p < end) {
        if (repeat) {
            int n = std::min(repeat, static_cast<int>(end - p));
            memset(p, last, static_cast<size_t>(n));
            p += n;
            repeat -= n;
            continue;
        }
        if (s->piece_left == 0 && !next_piece(s)) break;
        const uint8_t* in = s->piece;
        const uint8_t* const stop = in + s->piece_left;
        do {
            if (run < 4) copy_unrepeated(&in, stop, &p, end, &last, &run);
            // Byte by byte past an equal neighbour, and for a count.
            for (int k = 0; k < word_size && p < end && in < stop; ++k) {
                int byte = *in++;
                if (run == 4) {
                    repeat = byte;
                    run = 0;
                    break;
                }
                run = byte == last ? run + 1 : 1;
                last = byte;
                *p++ = static_cast<uint8_t>(byte);
            }
        } while (!repeat && p < end && in < stop);
        s->piece_left -= static_cast<uint32_t>(in - s->piece);
        s->piece = in;
    }
    int produced = static_cast<int>(p - out);
    uint32_t crc = crc32_msb_update(s->block_crc, out, static_cast<uint64_t>(produced));
    s->block_crc = crc;
    s->last_byte = last;
    s->run_length = run;
    s->repeat = repeat;
    // The block may end exactly where the buffer does.
    if (s->piece_left == 0 && s->left == 0 && repeat == 0) {
        s->block_active = false;
        if (crc != s->stored_block_crc) s->crc_failed = true;
        s->computed_combined_crc = std::rotl(s->computed_combined_crc, 1) ^ crc;
    }
    return produced;
}

// Every segment wastes at most the end of its last chunk.
size_t pool_size(uint32_t limit) {
    return (static_cast<size_t>(limit / chunk_size) + max_segments + 2) * chunk_size;
}

// Checks "BZh" and the level digit, and sizes the work area for the level.
bool accept_stream_header(bzip2_state* s, uint32_t header) {
    int level = static_cast<int>(header & 0xff) - '0';
    if (input_overrun(s) || (header >> 8) != 0x425a68 || level < 1 || level > 9) return false;
    uint32_t limit = static_cast<uint32_t>(level) * 100000;
    if (limit > s->block_limit) {
        free(s->work);
        free(s->pool);
        s->work = static_cast<uint32_t*>(checked_alloc((limit + 4) * sizeof(uint32_t)));
        s->pool = static_cast<uint8_t*>(checked_alloc(pool_size(limit)));
    }
    s->block_limit = limit;
    s->computed_combined_crc = 0;
    return true;
}

// After a stream's end: streams written one after another (by parallel
// compressors, or by concatenating files) decode as one.  Each stream starts
// on a byte boundary.  Returns 0 when another stream follows, otherwise the
// code that ends the decoding: zero padding up to a block boundary ends it
// quietly, other bytes are noted as trailing garbage.
int start_next_stream(bzip2_state* s) {
    s->bits.buffer <<= s->bits.count & 7;
    s->bits.count &= ~7;
    uint32_t first = get_bits(s, 8);
    if (input_overrun(s)) return bunzip2_end;
    if (first == 'B') {
        if (accept_stream_header(s, first << 24 | get_bits(s, 24))) return 0;
        if (input_overrun(s)) return bunzip2_truncated;
        s->trailing_garbage = true;
        return bunzip2_end;
    }
    while (first == 0) {
        first = get_bits(s, 8);
        if (input_overrun(s)) return bunzip2_end;
    }
    s->trailing_garbage = true;
    return bunzip2_end;
}

void release(bzip2_state* s) {
    free(s->work);
    free(s->pool);
    free(s->input_area);
    free(s);
}

}  // namespace

int bunzip2_open(bzip2_state** state_out, int source, const void* block, size_t length) {
    *state_out = nullptr;
    bzip2_state* s = static_cast<bzip2_state*>(checked_zalloc(sizeof(bzip2_state)));
    s->source = source;
    if (source >= 0) {
        s->input_area = static_cast<uint8_t*>(checked_alloc(input_area_size));
        s->bits.next = s->bits.end = s->input_area;
    } else {
        s->bits.next = static_cast<const uint8_t*>(block);
        s->bits.end = s->bits.next + length;
    }
    if (!accept_stream_header(s, get_32(s))) {
        release(s);
        return bunzip2_not_bzip2;
    }
    *state_out = s;
    return bunzip2_ok;
}

int bunzip2_read(bzip2_state* s, void* buffer, int count) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int produced = 0;
    while (produced < count && s->status == 0) {
        if (s->block_active) {
            produced += output_block(s, out + produced, count - produced);
            continue;
        }
        int result = decode_block(s);
        if (result == bunzip2_end) result = start_next_stream(s);
        if (result != 0) s->status = result;
    }
    if (produced > 0) return produced;
    return s->status ? s->status : 0;
}

void bunzip2_close(bzip2_state* s) {
    if (s) release(s);
}

int bunzip2_stream(int source, int destination) {
    bzip2_state* s;
    int result = bunzip2_open(&s, source, nullptr, 0);
    bool crc_ok = false, trailing_garbage = false;
    if (result == bunzip2_ok) {
        char* buffer = static_cast<char*>(checked_alloc(output_chunk));
        while ((result = bunzip2_read(s, buffer, output_chunk)) > 0) {
            if (write_all(destination, buffer, result) != result) {
                result = bunzip2_write_failed;
                break;
            }
        }
        crc_ok = !s->crc_failed;
        trailing_garbage = s->trailing_garbage;
        free(buffer);
        bunzip2_close(s);
    }
    if (result == bunzip2_end) {
        if (!crc_ok) {
            warn_message("CRC error");
            return bunzip2_corrupt;
        }
        if (!trailing_garbage) return 0;
        warn_message("trailing garbage after compressed data");
        return bunzip2_corrupt;
    }
    if (result == bunzip2_write_failed)
        warn_message("short write");
    else
        warn_message("bunzip error %d", result);
    return result;
}
