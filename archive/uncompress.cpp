// LZW decoder for the compress program's format: a flags byte (maximum code
// width in the low five bits, block mode in 0x80), then codes of 9 bits
// growing to the maximum, packed least significant bit first.  The coder
// writes codes in groups of eight, so a group always fills `width` bytes: at
// every width change and after a clear code the reader skips to the end of
// the current group.
//
// Every entry's string has been written out before, where the code that
// defined it began: decoded output is kept for a while, and a code whose
// string still lies in it is copied from there instead of being walked
// byte by byte through the prefix table (whose scattered loads dominate).
#include "archive/uncompress.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/byte_order.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O2")
#endif

namespace {

constexpr int read_size = 64 * 1024;
constexpr int refill_below = 64;
constexpr int output_threshold = 64 * 1024;
constexpr int max_width = 16;
constexpr uint32_t table_size = 1u << max_width;
constexpr uint32_t clear_code = 256;
// Output kept for copying (a quarter of this left most strings of large
// archives to the walk); the buffer also holds the longest string and what
// is gathered for the next write.
constexpr uint32_t history = 1024 * 1024;
constexpr uint32_t buffer_size = history + table_size + output_threshold + 16;

struct lzw_state {
    int source;
    uint8_t input[read_size + refill_below + 4];   // 4: zeros behind the data for 3-byte loads
    uint32_t available;                            // bytes in input
    uint32_t position;                             // bit position in input
    bool ended;
    uint16_t prefix[table_size];
    uint8_t suffix[table_size];
    uint16_t lengths[table_size];   // string length of every entry
    uint64_t starts[table_size];    // output offset where the entry's string was written
    uint8_t output[buffer_size];
};

void refill(lzw_state* s) {
    while (!s->ended && s->available - (s->position >> 3) < refill_below) {
        uint32_t consumed = s->position >> 3, kept = s->available - consumed;
        memmove(s->input, s->input + consumed, kept);
        s->position &= 7;
        ssize_t n = read_retry(s->source, s->input + kept, read_size);
        if (n <= 0) {
            s->ended = true;
            n = 0;
        }
        s->available = kept + static_cast<uint32_t>(n);
        memset(s->input + s->available, 0, 4);
    }
}

void report_corrupt(const lzw_state* s, uint32_t position) {
    auto byte_at = [s](int64_t i) { return i >= 0 && i < s->available ? s->input[i] : 0; };
    int64_t at = position >> 3;
    warn_message("insize:%d posbits:%d inbuf:%02X %02X %02X %02X %02X (%d)",
                 static_cast<int>(s->available), static_cast<int>(position), byte_at(at - 1),
                 byte_at(at), byte_at(at + 1), byte_at(at + 2), byte_at(at + 3),
                 static_cast<int>(position & 7));
    warn_message("uncompress: corrupt input");
}

bool flush_output(int destination, const uint8_t* data, uint32_t length) {
    bool ok = write_all(destination, data, length) == static_cast<ssize_t>(length);
    if (!ok) warn_errno("write");
    return ok;
}

}  // namespace

int uncompress_stream(int source, int destination) {
    lzw_state* s = static_cast<lzw_state*>(checked_zalloc(sizeof(lzw_state)));
    s->source = source;
    s->available = s->position = 0;
    s->ended = false;
    refill(s);
    int result = 0;
    if (s->available == 0) {
        warn_message("short read");
        free(s);
        return -1;
    }
    int flags = s->input[0];
    s->position = 8;
    int max_bits = flags & 0x1f;
    if (max_bits > max_width) {
        warn_message("compressed with %d bits, can only handle 16 bits", max_bits);
        free(s);
        return -1;
    }
    const bool block_mode = flags & 0x80;
    const uint32_t first_free = block_mode ? 257 : 256;
    // Entries never go past 2^max_bits, nor past the tables.
    const uint32_t table_limit = 1u << max_bits;
    for (uint32_t c = 0; c < 256; ++c) {
        s->suffix[c] = static_cast<uint8_t>(c);
        s->lengths[c] = 1;
    }

    // The hot state lives in locals: stores through the byte tables could
    // otherwise alias the record's fields.
    const uint8_t* input = s->input;
    uint16_t* prefix = s->prefix;
    uint8_t* suffix = s->suffix;
    uint16_t* lengths = s->lengths;
    uint64_t* starts = s->starts;
    uint8_t* output = s->output;
    uint64_t base = 0;           // output offset of output[0]
    uint32_t flushed = 0;        // output[0, flushed) is written out
    uint64_t previous_start = 0;
    uint32_t position = s->position, available = s->available;
    int width = 9;
    uint32_t next_free = first_free;
    uint32_t in_group = 0;   // codes read in the current group of eight
    int64_t previous = -1;
    uint8_t first_byte = 0;
    uint32_t out_length = 0;
    // The checks that rarely fire are folded into one comparison each: the
    // code that widens the codes, the clear code (none without block mode),
    // and the last bit position before the input needs a look.
    const uint32_t no_code = ~0u;
    const uint32_t clear = block_mode ? clear_code : no_code;
    auto widen_at = [&] { return width < max_bits ? (1u << width) - 1 : no_code; };
    auto input_limit = [&] {
        // Half the refill margin: a refill leaves at least the whole margin.
        return s->ended ? available * 8 : (available - refill_below / 2) * 8;
    };
    uint32_t widen = widen_at();
    uint32_t limit = input_limit();
    // Codes from here up need a look: the entry being defined, a code not
    // yet defined, or any entry right after a clear.
    uint32_t defined = 256;
    for (;;) {
        if (next_free > widen) {
            position += (8 - in_group) % 8 * width;
            in_group = 0;
            ++width;
            widen = widen_at();
            continue;
        }
        if (position + static_cast<uint32_t>(width) > limit) {
            if (!s->ended) {
                s->position = position;
                refill(s);
                position = s->position;
                available = s->available;
                limit = input_limit();
                continue;
            }
            // The coder fills its last byte only partly and writes every
            // group it skips out in full: a whole byte more, or a skip past
            // the end, means the input was cut.
            if (position > available * 8 || available * 8 - position >= 8) {
                warn_message("unexpected end of file");
                result = -1;
            }
            break;
        }
        uint32_t at = position;
        uint32_t code = (load_le32(input + (at >> 3)) >> (at & 7)) & ((1u << width) - 1);
        position += width;
        in_group = (in_group + 1) & 7;

        if (code == clear) {
            position += (8 - in_group) % 8 * width;
            in_group = 0;
            width = 9;
            widen = widen_at();
            next_free = first_free;
            previous = -1;
            defined = 256;
            continue;
        }
        // The code being defined is the previous string and its first byte.
        bool being_defined = false;
        if (code >= defined) {
            // A code may stand for the entry being defined only while the
            // table has room for it; below 9 bits it never has.
            if (code > next_free || (code == next_free && next_free >= table_limit) ||
                previous < 0) {
                s->position = position;
                report_corrupt(s, at);
                result = -1;
                break;
            }
            being_defined = code == next_free;
        }
        uint32_t c = being_defined ? static_cast<uint32_t>(previous) : code;
        uint32_t length = lengths[c];
        if (out_length + length + 1 > buffer_size - 16) {
            // Keep the newest half of the history at the front.
            uint32_t shift = out_length - history / 2;
            memmove(output, output + shift, out_length - shift);
            base += shift;
            out_length -= shift;
            flushed -= shift;
        }
        uint8_t* p = output + out_length;
        if (c < 256) {
            *p = static_cast<uint8_t>(c);
        } else if (starts[c] >= base) {
            const uint8_t* from = output + (starts[c] - base);
            if (length <= 16) {
                // Most strings are short: two loads and two stores, both
                // loads first (from + 16 may reach p); the buffer's last 16
                // bytes take what goes past the string.
                uint64_t a, b;
                memcpy(&a, from, 8);
                memcpy(&b, from + 8, 8);
                memcpy(p, &a, 8);
                memcpy(p + 8, &b, 8);
            } else {
                memcpy(p, from, length);
            }
        } else {   // gone from the history: walk the string backwards
            uint8_t* q = p + length;
            while (c >= 256) {
                *--q = suffix[c];
                c = prefix[c];
            }
            *--q = static_cast<uint8_t>(c);
        }
        // The string is now at hand here too, for the next use of the code:
        // entries in steady use stay in the history.
        if (code >= 256 && !being_defined) starts[code] = base + out_length;
        if (being_defined) p[length++] = p[0];
        first_byte = p[0];
        if (previous >= 0 && next_free < table_limit) {
            prefix[next_free] = static_cast<uint16_t>(previous);
            suffix[next_free] = first_byte;
            lengths[next_free] = static_cast<uint16_t>(lengths[previous] + 1);
            starts[next_free] = previous_start;
            ++next_free;
        }
        defined = next_free;
        previous_start = base + out_length;
        out_length += length;
        if (out_length - flushed >= output_threshold) {
            if (!flush_output(destination, output + flushed, out_length - flushed)) {
                flushed = out_length;
                result = -1;
                break;
            }
            flushed = out_length;
        }
        previous = code;
    }
    // What was decoded before an error is delivered too.
    if (out_length > flushed && !flush_output(destination, output + flushed, out_length - flushed))
        result = -1;
    free(s);
    return result;
}
