// The bzip2 decoder against the reference bzip2 program, on hand-made
// blocks that are wrong in one field each, and the CRC tables.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/bunzip2.h"
#include "archive/crc32.h"
#include "tests/unit/archive/decoder_support.h"

using namespace decoder_test;

namespace {

// Decodes a block in memory, `chunk` bytes per read; returns the final code.
int decode_memory(const std::string& packed, std::string* out, int chunk = 65536) {
    bzip2_state* state;
    int result = bunzip2_open(&state, -1, packed.data(), packed.size());
    if (result != bunzip2_ok) return result;
    std::string buffer(chunk, '\0');
    while ((result = bunzip2_read(state, buffer.data(), chunk)) > 0) out->append(buffer, 0, result);
    bunzip2_close(state);
    return result;
}

struct bit_writer {
    std::string bytes;
    unsigned acc = 0;
    int fill = 0;
    void put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = acc << 1 | ((value >> i) & 1);
            if (++fill == 8) {
                bytes += static_cast<char>(acc);
                acc = 0;
                fill = 0;
            }
        }
    }
    void put_text(const char* bits) {
        for (; *bits; ++bits) put(*bits == '1', 1);
    }
    std::string finish() {
        if (fill) put(0, 8 - fill);
        return bytes;
    }
};

uint32_t bzip2_crc(const std::string& data) {
    uint32_t* table = crc32_table(true);
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) crc = (crc << 8) ^ table[(crc >> 24) ^ c];
    free(table);
    return ~crc;
}

// A one-block stream of the single byte "a", with every field settable.
// Symbols: RUNA, RUNB, end of block; group 0 decodes them.
struct tiny_block {
    const char* name;
    int expected;
    char level = '9';
    uint64_t magic = 0x314159265359ull;
    bool randomised = false;
    uint32_t origin = 0;
    int groups = 2;
    int selectors = 1;
    int selector_ones = 0;
    int lengths[3] = {1, 2, 2};
    const char* symbols = "0" "11";   // RUNA (one "a"), end of block
    uint32_t crc_flip = 0;        // into the block CRC and the stream CRC
    uint32_t stream_crc_flip = 0; // into the stream CRC only
};

std::string build(const tiny_block& b) {
    bit_writer w;
    w.put_text("010000100101101001101000");   // "BZh"
    w.put(static_cast<unsigned char>(b.level), 8);
    w.put(b.magic, 48);
    uint32_t crc = bzip2_crc("a") ^ b.crc_flip;
    w.put(crc, 32);
    w.put(b.randomised, 1);
    w.put(b.origin, 24);
    w.put(0x8000 >> 6, 16);   // 'a' = 0x61: range 6, bit 1
    w.put(0x8000 >> 1, 16);
    w.put(b.groups, 3);
    w.put(b.selectors, 15);
    for (int i = 0; i < b.selectors; ++i) {
        for (int k = 0; k < (i == 0 ? b.selector_ones : 0); ++k) w.put(1, 1);
        w.put(0, 1);
    }
    for (int g = 0; g < b.groups && g < 7; ++g) {
        const int valid[3] = {1, 2, 2};
        const int* len = g == 0 ? b.lengths : valid;
        int current = len[0];
        w.put(current, 5);
        for (int i = 0; i < 3; ++i) {
            for (; current < len[i]; ++current) w.put_text("10");
            for (; current > len[i]; --current) w.put_text("11");
            w.put(0, 1);
        }
    }
    w.put_text(b.symbols);
    w.put(0x177245385090ull, 48);
    w.put(crc ^ b.stream_crc_flip, 32);
    return w.finish();
}

std::string repeat(const char* bits, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += bits;
    return out;
}

}  // namespace

TEST(Crc32Table, BothFormsAreTheStandardTables) {
    uint32_t* reflected = crc32_table(false);
    uint32_t* plain = crc32_table(true);
    EXPECT_EQ(reflected[0], 0u);
    EXPECT_EQ(plain[0], 0u);
    EXPECT_EQ(reflected[1], 0x77073096u);
    EXPECT_EQ(reflected[255], 0x2D02EF8Du);
    EXPECT_EQ(plain[1], 0x04C11DB7u);
    EXPECT_EQ(plain[255], 0xB1F740B4u);
    // The published check values of "123456789" use every table row that
    // the text reaches; together with the rows above this pins both forms.
    uint32_t crc = 0xffffffffu;
    for (const char* p = "123456789"; *p; ++p)
        crc = reflected[(crc ^ static_cast<unsigned char>(*p)) & 0xff] ^ (crc >> 8);
    EXPECT_EQ(~crc, 0xCBF43926u);
    EXPECT_EQ(bzip2_crc("123456789"), 0xFC891918u);
    free(reflected);
    free(plain);
}

// The eight-byte steps against the table's byte step, across lengths and
// alignments and continued in pieces.
TEST(Crc32Table, MostSignificantBitFirstUpdateMatchesTheByteStep) {
    std::string data = sample_data(1000);
    EXPECT_EQ(crc32_msb_update(0, "123456789", 9), 0xFC891918u);
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; length + offset <= data.size(); length += length < 40 ? 1 : 61) {
            std::string piece = data.substr(offset, length);
            uint32_t split = crc32_msb_update(0, piece.data(), length / 3);
            split = crc32_msb_update(split, piece.data() + length / 3, length - length / 3);
            ASSERT_EQ(crc32_msb_update(0, piece.data(), length), bzip2_crc(piece)) << length;
            ASSERT_EQ(split, bzip2_crc(piece)) << length;
        }
}

TEST(Bunzip2, EveryLevelOfTheReferenceProgramMultiBlock) {
    std::string data = sample_data(1100000);
    for (int level = 1; level <= 9; ++level) {
        std::string packed = run_filter("bzip2 -c -" + std::to_string(level), data);
        ASSERT_FALSE(packed.empty());
        std::string out;
        EXPECT_EQ(decode_memory(packed, &out), bunzip2_end) << level;
        EXPECT_TRUE(out == data) << "level " << level;
    }
}

TEST(Bunzip2, ReadsInAnyChunkSizeAndFromADescriptor) {
    std::string data = sample_data(250000, 7);
    std::string packed = run_filter("bzip2 -c -2", data);
    for (int chunk : {1, 3, 4096, 1 << 20}) {
        std::string out;
        EXPECT_EQ(decode_memory(packed, &out, chunk), bunzip2_end) << chunk;
        EXPECT_TRUE(out == data) << chunk;
    }
    worker_run run = run_worker(bunzip2_stream, packed);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.output == data);
}

TEST(Bunzip2, LongRunsEmptyInputAndOneByte) {
    for (const std::string& data : {std::string(3000000, 'x'), std::string(), std::string("z"),
                                    std::string(259, '\0') + "ab" + std::string(4, 'b')}) {
        std::string out;
        EXPECT_EQ(decode_memory(run_filter("bzip2 -c", data), &out), bunzip2_end) << data.size();
        EXPECT_TRUE(out == data) << data.size();
    }
}

std::string repeated(const std::string& unit, size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    out.resize(size);
    return out;
}

// The walk of a block is cut at a few rows and put together again: blocks
// shorter than the number of cuts, pieces that fill their buffers exactly,
// blocks whose text repeats, whose links form many cycles that the walk
// from the block's start never enters; and the final run-length step.
// Runs of three equal bytes, then bytes each unlike the one before, then a
// pair: the state of the final run-length step across stretches that are
// copied a word at a time, at every place within a word.
std::string runs_of_three() {
    std::string out;
    for (int copy = 0; copy < 20; ++copy)
        for (int offset = 0; offset < 64; ++offset) {
            for (int k = 0; k < offset; ++k) out += "0123456789"[k % 10];
            out += "aaabcdefghiijk";
        }
    return out;
}

TEST(Bunzip2, BlocksOfEveryLengthAndRepeatingBlocks) {
    const std::string unit = sample_data(1000, 9);
    std::string almost = repeated(unit, 700000);
    almost[350000] ^= 1;  // one long cycle again
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"two bytes", "ab"},
        {"three bytes", "xyz"},
        {"63 bytes", sample_data(63, 2)},
        {"64 bytes", sample_data(64, 2)},
        {"65 bytes", sample_data(65, 2)},
        {"1023 bytes", sample_data(1023, 3)},
        {"1025 bytes", sample_data(1025, 3)},
        {"ab repeated", repeated("ab", 20000)},
        {"a run repeated", repeated("xxxxxxxxy", 90001)},
        {"1000 bytes repeated", repeated(unit, 700000)},
        {"repeated but for one byte", almost},
        {"runs of three", runs_of_three()},
    };
    for (const auto& c : cases) {
        std::string packed = run_filter("bzip2 -c -9", c.data);
        for (int chunk : {1, 65536}) {
            if (chunk == 1 && c.data.size() > 100000) continue;
            std::string out;
            EXPECT_EQ(decode_memory(packed, &out, chunk), bunzip2_end) << c.name;
            EXPECT_TRUE(out == c.data) << c.name << ", reads of " << chunk;
        }
    }
}

TEST(Bunzip2, ConcatenatedStreamsDecodeAsOne) {
    std::string first = sample_data(150000, 3), second = sample_data(250000, 4);
    // A small level first: the second stream needs a larger work area.
    std::string packed = run_filter("bzip2 -c -1", first) + run_filter("bzip2 -c -9", second) +
                         run_filter("bzip2 -c", "") + run_filter("bzip2 -c -2", "end");
    std::string whole = first + second + "end";
    std::string out;
    EXPECT_EQ(decode_memory(packed, &out, 1000), bunzip2_end);
    EXPECT_TRUE(out == whole);
    std::string one = build({"", 0});
    std::string damaged = build({.name = "", .expected = 0, .stream_crc_flip = 1});
    std::string zeros(1000, '\0');
    struct {
        const char* name;
        std::string input;
        int result;
        std::string output;
        const char* message;
    } cases[] = {
        {"streams", packed, 0, whole, ""},
        {"zero padding", packed + zeros, 0, whole, ""},
        {"garbage", packed + "garbage", bunzip2_corrupt, whole,
         "trailing garbage after compressed data\n"},
        {"garbage after padding", one + zeros + "x", bunzip2_corrupt, "a",
         "trailing garbage after compressed data\n"},
        {"a bad level", one + "BZh0", bunzip2_corrupt, "a", "trailing garbage"},
        {"a header cut short", one + "BZh", bunzip2_truncated, "a", "bunzip error -3\n"},
        {"the second cut in its block", one + one.substr(0, 20), bunzip2_truncated, "a",
         "bunzip error -3\n"},
        {"the second stream's CRC", one + damaged, bunzip2_corrupt, "aa", "CRC error\n"},
        {"the first stream's CRC", damaged + one, bunzip2_corrupt, "aa", "CRC error\n"},
    };
    for (auto& c : cases) {
        worker_run run = run_worker(bunzip2_stream, c.input);
        expect_run(run, c.name, c.result, c.output, c.message);
    }
}

TEST(Bunzip2, HandMadeBlocksWithOneBadField) {
    const tiny_block cases[] = {
        {"valid", bunzip2_end},
        {"level 0", bunzip2_not_bzip2, '0'},
        {"level digit ':'", bunzip2_not_bzip2, ':'},
        {"block magic", bunzip2_not_bzip2, '9', 0x314159265358ull},
        {"randomised", bunzip2_randomised, '9', 0x314159265359ull, true},
        {"origin past the block", bunzip2_corrupt, '9', 0x314159265359ull, false, 1},
        {"origin 2^24-1", bunzip2_corrupt, '9', 0x314159265359ull, false, 0xffffff},
        {"one group", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 1},
        {"seven groups", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 7},
        {"no selectors", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 2, 0},
        {"selector past the groups", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 2, 1, 2},
        {"over-subscribed code", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 2, 1, 0, {1, 1, 1}},
        {"code length 0", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 2, 1, 0, {0, 2, 2}},
        {"code length 21", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 2, 1, 0, {21, 2, 2}},
        {"unassigned code", bunzip2_corrupt, '9', 0x314159265359ull, false, 0, 2, 1, 0, {2, 2, 2},
         "00" "11"},
    };
    for (const tiny_block& c : cases) {
        std::string out;
        EXPECT_EQ(decode_memory(build(c), &out), c.expected) << c.name;
        if (c.expected == bunzip2_end) {
            EXPECT_EQ(out, "a");
        }
    }
    // Runs: too many run symbols in a row, and a run longer than the block.
    std::string runs_of_22 = repeat("0", 22) + "11", run_past_level = repeat("10", 17) + "11";
    tiny_block too_long{"run symbols", bunzip2_corrupt};
    too_long.selectors = 2;
    too_long.symbols = runs_of_22.c_str();
    tiny_block past_block{"run past the block", bunzip2_corrupt, '1'};
    past_block.symbols = run_past_level.c_str();
    for (const tiny_block& c : {too_long, past_block}) {
        std::string out;
        EXPECT_EQ(decode_memory(build(c), &out), c.expected) << c.name;
    }
}

TEST(Bunzip2, StreamWorkerResultsAndMessages) {
    struct {
        const char* name;
        std::string input;
        int result;
        const char* message;
    } cases[] = {
        {"valid", build({"", 0}), 0, ""},
        {"bad block CRC", build({.name = "", .expected = 0, .crc_flip = 1}), bunzip2_corrupt,
         "CRC error\n"},
        {"bad stream CRC", build({.name = "", .expected = 0, .stream_crc_flip = 0x80000000u}),
         bunzip2_corrupt, "CRC error\n"},
        {"level 0", build({"", 0, '0'}), bunzip2_not_bzip2, "bunzip error -2\n"},
        {"cut in the block", build({"", 0}).substr(0, 20), bunzip2_truncated, "bunzip error -3\n"},
        {"empty", "", bunzip2_not_bzip2, "bunzip error -2\n"},
    };
    for (auto& c : cases) {
        worker_run run = run_worker(bunzip2_stream, c.input);
        const std::string& err = run.messages;
        EXPECT_EQ(run.result, c.result) << c.name;
        if (*c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
    // A damaged CRC still delivers the data.
    worker_run run = run_worker(bunzip2_stream, build({.name = "", .expected = 0, .crc_flip = 4}));
    EXPECT_EQ(run.output, "a");
}

TEST(Bunzip2, WriteFailureIsAShortWrite) {
    worker_run run = run_worker_into_closed_pipe(bunzip2_stream, run_filter("bzip2 -c", sample_data(20000)));
    EXPECT_EQ(run.result, bunzip2_write_failed);
    EXPECT_NE(run.messages.find("short write"), std::string::npos) << run.messages;
}

TEST(Bunzip2, TruncatedAndDamagedReferenceStreams) {
    std::string data = sample_data(300000, 5);
    std::string packed = run_filter("bzip2 -c -1", data);
    ASSERT_GT(packed.size(), 1000u);
    for (size_t cut : {size_t{4}, size_t{10}, size_t{100}, packed.size() / 2, packed.size() - 1}) {
        std::string out;
        EXPECT_EQ(decode_memory(packed.substr(0, cut), &out), bunzip2_truncated) << cut;
    }
    // Damage anywhere ends in an error code or, at worst, in the right
    // data; never in a crash, a hang or wrong data passed as good.
    for (size_t at = 4; at < packed.size(); at += packed.size() / 97 + 1) {
        std::string bad = packed;
        bad[at] = static_cast<char>(bad[at] ^ 0x24);
        worker_run run = run_worker(bunzip2_stream, bad);
        if (run.result == 0) {
            EXPECT_TRUE(run.output == data) << "byte " << at;
        }
        EXPECT_NE(run.result == 0, run.messages.size() > 0) << "byte " << at;
    }
}
