// The compress (LZW) decoder against ncompress, and on hand-made streams.
#include <gtest/gtest.h>

#include <string>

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
    for (auto& c : cases) {
        worker_run run = uncompress(c.stream);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_EQ(run.output, c.output) << c.name;
        if (*c.message) {
            EXPECT_NE(run.messages.find(c.message), std::string::npos) << c.name << ": " << run.messages;
        } else {
            EXPECT_EQ(run.messages, "") << c.name;
        }
    }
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
