// The compress (LZW) decoder against ncompress, and on hand-made streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/uncompress.h"
#include "tests/unit/archive/decoder_support.h"

using namespace decoder_test;

namespace {

worker_run uncompress(const std::string& stream) { return run_worker(uncompress_stream, stream, 2); }

constexpr unsigned pad = ~0u;   // zero bits up to the end of the group of eight codes

// 9-bit codes, least significant bit first, after the magic and the flags.
std::string codes_stream(int flags, std::initializer_list<unsigned> codes) {
    std::string out = "\x1f\x9d";
    out += static_cast<char>(flags);
    unsigned acc = 0;
    int fill = 0, in_group = 0;
    for (unsigned code : codes) {
        int bits = code == pad ? (72 - in_group % 72) % 72 : 9;
        for (int i = 0; i < bits; ++i) {
            acc |= (code == pad ? 0 : (code >> i) & 1) << fill;
            if (++fill == 8) {
                out += static_cast<char>(acc);
                acc = 0;
                fill = 0;
            }
        }
        in_group += bits;
    }
    if (fill) out += static_cast<char>(acc);
    return out;
}

}  // namespace

// compress exits 2 when its output is not smaller than the input.
std::string compress_with(const std::string& options, const std::string& data) {
    return run_filter("{ compress -f -c " + options + "; [ $? -le 2 ]; }", data);
}

TEST(Uncompress, EveryWidthOfTheReferenceProgram) {
    // Noise after text makes the coder clear its table at the narrow widths.
    std::string data = sample_data(600000, 11), noise;
    for (uint32_t x = 5; noise.size() < 200000;) noise += static_cast<char>((x = x * 69069u + 1) >> 24);
    data += noise + sample_data(200000, 12);
    for (int bits = 10; bits <= 16; ++bits) {
        std::string packed = compress_with("-b" + std::to_string(bits), data);
        ASSERT_GT(packed.size(), 3u) << bits;
        EXPECT_EQ(static_cast<unsigned char>(packed[2]), 0x80 | bits);
        worker_run run = uncompress(packed);
        EXPECT_EQ(run.result, 0) << bits << run.messages;
        EXPECT_TRUE(run.output == data) << "width " << bits;
    }
    // At 9 bits the reference coder's output stops being readable (by the
    // reference decoder too) once its table has filled: only a short input.
    std::string nine = sample_data(600, 14);
    worker_run run = uncompress(compress_with("-b9", nine));
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.output == nine);
    // Small and empty inputs.  (The reference coder's -C output, without
    // block mode, is unreadable by both reference decoders; that mode is
    // covered by a hand-made stream below.)
    for (const std::string& small : {std::string(), std::string("a"), std::string(70000, 'z')}) {
        worker_run run = uncompress(compress_with("", small));
        EXPECT_EQ(run.result, 0) << small.size();
        EXPECT_TRUE(run.output == small) << small.size();
    }
}

// A stream of `codes` at widths growing from 9 to `max_bits` (block mode),
// with the strings they stand for, built the plain way.
struct coded_stream {
    std::string stream, expected;
};

coded_stream encode_codes(int max_bits, const std::vector<unsigned>& codes) {
    coded_stream out{"\x1f\x9d", {}};
    out.stream += static_cast<char>(0x80 | max_bits);
    std::vector<std::string> table;
    for (int c = 0; c < 257; ++c) table.push_back(std::string(1, static_cast<char>(c)));
    std::string previous;
    uint64_t acc = 0;
    int fill = 0, width = 9, in_group = 0;
    auto put = [&](unsigned value, int bits) {
        acc |= static_cast<uint64_t>(value) << fill;
        for (fill += bits; fill >= 8; fill -= 8, acc >>= 8) out.stream += static_cast<char>(acc & 0xff);
    };
    for (unsigned code : codes) {
        if (table.size() > (1u << width) - 1 && width < max_bits) {
            for (; in_group % 8; ++in_group) put(0, width);   // the rest of the group
            ++width;
        }
        put(code, width);
        ++in_group;
        std::string string = code < table.size() ? table[code] : previous + previous[0];
        if (!previous.empty() && table.size() < (1u << max_bits)) table.push_back(previous + string[0]);
        out.expected += string;
        previous = string;
    }
    if (fill) out.stream += static_cast<char>(acc);
    return out;
}

TEST(Uncompress, StringsCopiedFromEarlierOutput) {
    // Strings come from recent output, which is kept for a while and moved
    // back as it grows; entries defined long before must still come right.
    uint32_t x = 7;
    auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 16; };
    for (int max_bits : {9, 12}) {
        std::vector<unsigned> codes = {'a'};
        std::vector<size_t> lengths(257, 1);   // of every entry, to know when to stop
        size_t out = 1, previous = 1;
        while (out < (6u << 20)) {
            unsigned free = static_cast<unsigned>(lengths.size()), pick = next() % 16, code;
            bool room = free < (1u << max_bits);
            if (pick == 0 || free == 257)
                code = 'a' + next() % 26;
            else if (pick < 6 && room)
                code = free;                                   // the entry being defined
            else if (pick < 12)
                code = free - 1 - next() % std::min(free - 257, 16u);   // a recent one
            else
                code = 257 + next() % (free - 257);            // any one
            size_t length = code == free ? previous + 1 : lengths[code];
            if (room) lengths.push_back(previous + 1);
            codes.push_back(code);
            out += length;
            previous = length;
        }
        coded_stream c = encode_codes(max_bits, codes);
        worker_run run = uncompress(c.stream);
        EXPECT_EQ(run.result, 0) << max_bits << run.messages;
        EXPECT_EQ(run.output.size(), c.expected.size()) << max_bits;
        EXPECT_TRUE(run.output == c.expected) << max_bits;
    }
}

TEST(Uncompress, HeaderAndCodeErrors) {
    struct {
        const char* name;
        std::string stream;
        int result;
        std::string output;
        const char* message;
    } cases[] = {
        {"literals and a defined code", codes_stream(0x90, {'a', 'b', 257, 258}), 0, "ababba", ""},
        {"code being defined", codes_stream(0x90, {'a', 257}), 0, "aaa", ""},
        {"without block mode 256 is a string", codes_stream(0x10, {'a', 'b', 256, 257}), 0, "ababba", ""},
        {"no flags byte", "\x1f\x9d", -1, "", "short read"},
        {"17 bits", codes_stream(0x91, {'a'}), -1, "", "compressed with 17 bits, can only handle 16 bits"},
        {"31 bits", codes_stream(0x9f, {'a'}), -1, "", "compressed with 31 bits, can only handle 16 bits"},
        {"code past the next free", codes_stream(0x90, {'a', 258}), -1, "a", "uncompress: corrupt input"},
        {"first code not a byte", codes_stream(0x90, {300}), -1, "", "insize:"},
        {"clear code first", codes_stream(0x90, {256, pad, 'a'}), 0, "a", ""},
        {"cut in the group after a clear code", codes_stream(0x90, {'a', 256}), -1, "a",
         "unexpected end of file"},
        // Below 9 bits nothing is ever added; codes stay 9 bits wide.
        {"8 bits", codes_stream(0x88, {'a', 'b', 'c'}), 0, "abc", ""},
        // No entry can be defined there, so no code may stand for the next one.
        {"8 bits, the code being defined", codes_stream(0x88, {'a', 257, 257, 257}), -1, "a",
         "uncompress: corrupt input"},
        {"8 bits without block mode", codes_stream(0x08, {'a', 256, 256}), -1, "a",
         "uncompress: corrupt input"},
        {"cut inside a code", codes_stream(0x90, {'a', 'b', 'c'}).substr(0, 4), -1, "",
         "unexpected end of file"},
        {"only the flags", codes_stream(0x90, {}), 0, "", ""},
    };
    for (auto& c : cases) expect_run(uncompress(c.stream), c.name, c.result, c.output, c.message);
    // The diagnostic names the buffered bytes, the position and the bytes there.
    worker_run run = uncompress(codes_stream(0x90, {'a', 258}));
    EXPECT_NE(run.messages.find("insize:4 posbits:17 inbuf:61 04 02 00 00 (1)"), std::string::npos)
        << run.messages;
}

TEST(Uncompress, DamageNeverCrashesOrHangs) {
    std::string data = sample_data(200000, 13);
    for (int bits : {9, 12, 16}) {
        std::string packed = compress_with("-b" + std::to_string(bits), data);
        for (size_t at = 3; at < packed.size(); at += packed.size() / 61 + 1) {
            std::string bad = packed;
            bad[at] = static_cast<char>(bad[at] ^ 0x5a);
            worker_run run = uncompress(bad);   // no checksum: any result, but bounded
            EXPECT_TRUE(run.result == 0 || run.result == -1);
            EXPECT_EQ(run.result != 0, run.messages.size() > 0);
        }
        // The stream flags above the width byte do not let entries past the tables.
        std::string wide = packed;
        wide[2] = static_cast<char>(0x80 | 16);
        EXPECT_TRUE(uncompress(wide).result <= 0);
    }
}
