// The gzip decoder against the reference gzip program, and on hand-made
// members that are wrong in one place each.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "archive/gunzip.h"
#include "tests/unit/archive/decoder_support.h"

using namespace decoder_test;

namespace {

// What the worker sees: the stream after the first two magic bytes.
worker_run gunzip(const std::string& stream) { return run_worker(gunzip_stream, stream, 2); }

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// Least significant bit first, as DEFLATE packs its fields; Huffman codes
// go in from their first (most significant) bit.
struct deflate_writer {
    std::string bytes;
    unsigned acc = 0;
    int fill = 0;
    void put(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            acc |= ((value >> i) & 1) << fill;
            if (++fill == 8) {
                bytes += static_cast<char>(acc);
                acc = 0;
                fill = 0;
            }
        }
    }
    void code(uint32_t code, int bits) {
        for (int i = bits - 1; i >= 0; --i) put((code >> i) & 1, 1);
    }
    // The fixed literal/length code of a symbol.
    void fixed(int symbol) {
        if (symbol < 144) code(0x30 + symbol, 8);
        else if (symbol < 256) code(0x190 + symbol - 144, 9);
        else if (symbol < 280) code(symbol - 256, 7);
        else code(0xc0 + symbol - 280, 8);
    }
    std::string finish() {
        if (fill) put(0, 8 - fill);
        return bytes;
    }
};

std::string member(const std::string& deflate, const std::string& plain, int flags = 0,
                   const std::string& fields = "") {
    std::string m = "\x1f\x8b\x08";
    m += static_cast<char>(flags);
    m += std::string(4, '\0') + std::string("\x00\x03", 2);
    return m + fields + deflate + le32(crc32_update(0, plain.data(), plain.size())) +
           le32(static_cast<uint32_t>(plain.size()));
}

std::string fixed_block(std::initializer_list<std::pair<int, int>> symbols) {
    deflate_writer w;
    w.put(1, 1);   // last block
    w.put(1, 2);   // fixed Huffman
    for (auto [symbol, distance_code] : symbols) {
        w.fixed(symbol);
        if (distance_code >= 0) w.code(static_cast<uint32_t>(distance_code), 5);
    }
    w.fixed(256);
    return w.finish();
}

std::string stored_block(const std::string& data, uint16_t check_flip = 0) {
    deflate_writer w;
    w.put(1, 1);
    w.put(0, 2);
    std::string out = w.finish();
    uint16_t len = static_cast<uint16_t>(data.size()), nlen = static_cast<uint16_t>(~len ^ check_flip);
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(nlen & 0xff);
    out += static_cast<char>(nlen >> 8);
    return out + data;
}

// A dynamic block: the code-length code gives symbol 1 the code "0" and
// symbols 0 and 18 the codes "10" and "11"; `lengths` is the sequence of
// code-length symbols (18 takes its 7 extra bits from the pair).
std::string dynamic_block(int hlit, int hdist, std::initializer_list<std::pair<int, int>> lengths,
                          const char* data_bits) {
    deflate_writer w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(static_cast<uint32_t>(hlit - 257), 5);
    w.put(static_cast<uint32_t>(hdist - 1), 5);
    w.put(19 - 4, 4);
    // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1 15.
    const int order_lengths[19] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    for (int l : order_lengths) w.put(static_cast<uint32_t>(l), 3);
    for (auto [symbol, extra] : lengths) {
        if (symbol == 1) w.code(0, 1);
        else if (symbol == 0) w.code(2, 2);
        else {
            w.code(3, 2);
            w.put(static_cast<uint32_t>(extra), 7);
        }
    }
    for (const char* p = data_bits; *p; ++p) w.put(*p == '1', 1);
    return w.finish();
}

struct member_case {
    const char* name;
    std::string stream;
    int result;
    std::string output;
    const char* message;   // empty: none expected
};

void check(const member_case& c) {
    expect_run(gunzip(c.stream), c.name, c.result, c.output, c.message);
}

}  // namespace

TEST(Crc32Update, CheckValueAndPieces) {
    const char* text = "123456789";
    EXPECT_EQ(crc32_update(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_update(crc32_update(0, text, 4), text + 4, 5), 0xCBF43926u);
    std::string data = sample_data(100003);
    uint32_t whole = crc32_update(0, data.data(), data.size());
    uint32_t parts = 0;
    for (size_t at = 0; at < data.size(); at += 7919)
        parts = crc32_update(parts, data.data() + at, std::min<size_t>(7919, data.size() - at));
    EXPECT_EQ(whole, parts);
}

// Every length and alignment around the wide paths' block sizes, against a
// bit-at-a-time reference.
TEST(Crc32Update, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
    auto bitwise = [](uint32_t crc, const uint8_t* p, size_t n) {
        crc = ~crc;
        while (n--) {
            crc ^= *p++;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        return ~crc;
    };
    std::string data = sample_data(4096 + 16);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t length = 0; length <= 4096; length += length < 300 ? 1 : 97)
            ASSERT_EQ(crc32_update(0x12345678u, bytes + offset, length),
                      bitwise(0x12345678u, bytes + offset, length))
                << "offset " << offset << " length " << length;
}

TEST(Gunzip, EveryLevelOfTheReferenceProgram) {
    std::string data = sample_data(1100000);
    for (int level = 1; level <= 9; ++level) {
        std::string packed = run_filter("gzip -c -n -" + std::to_string(level), data);
        ASSERT_FALSE(packed.empty());
        worker_run run = gunzip(packed);
        EXPECT_EQ(run.result, 0) << level << run.messages;
        EXPECT_TRUE(run.output == data) << "level " << level;
    }
}

TEST(Gunzip, StoredBlocksSmallInputsAndMembers) {
    // Incompressible data makes gzip write stored blocks.
    std::string noise;
    for (uint32_t x = 9; noise.size() < 200000;) noise += static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    std::string a = sample_data(70000, 2), b = sample_data(3, 3);
    for (const std::string& data : {noise, std::string(), std::string("x"), std::string(100000, 'q')}) {
        worker_run run = gunzip(run_filter("gzip -c -1", data));
        EXPECT_EQ(run.result, 0) << data.size();
        EXPECT_TRUE(run.output == data) << data.size();
    }
    // Several members, then zero padding (quiet) or bytes that are not a
    // member: the data is delivered and the garbage makes the run fail.
    std::string members = run_filter("gzip -c -9", a) + run_filter("gzip -c -1", b) +
                          run_filter("gzip -c", noise);
    struct {
        std::string tail;
        int result;
        const char* message;
    } tails[] = {
        {"", 0, ""},
        {std::string(1, '\0'), 0, ""},
        {std::string(20000, '\0'), 0, ""},
        {"x", -1, "trailing garbage after compressed data\n"},
        {"xy", -1, "trailing garbage after compressed data\n"},
        {"\x1f", -1, "trailing garbage after compressed data\n"},
        {std::string(700, '\0') + "x", -1, "trailing garbage after compressed data\n"},
    };
    for (auto& t : tails) {
        std::string name = "tail of " + std::to_string(t.tail.size());
        expect_run(gunzip(members + t.tail), name.c_str(), t.result, a + b + noise, t.message);
    }
}

TEST(Gunzip, HandMadeMembers) {
    std::string hi = fixed_block({{'h', -1}, {'i', -1}});
    // 'a', then length 3 (symbol 257) at distance 1 (code 0): "aaaa".
    std::string aaaa = fixed_block({{'a', -1}, {257, 0}});
    const char field_bytes[] = "\x04\x00xy\x01\x02" "name\0" "comment\0" "\xaa\xbb";
    std::string fields(field_bytes, sizeof field_bytes - 1);
    std::string empty_dynamic = dynamic_block(257, 1, {{18, 127}, {18, 107}, {1, 0}, {1, 0}}, "0");
    member_case cases[] = {
        {"fixed", member(hi, "hi"), 0, "hi", ""},
        {"match", member(aaaa, "aaaa"), 0, "aaaa", ""},
        {"stored", member(stored_block("hello"), "hello"), 0, "hello", ""},
        {"header fields", member(hi, "hi", 4 | 8 | 16 | 2, fields), 0, "hi", ""},
        {"dynamic, end only", member(empty_dynamic, ""), 0, "", ""},
        {"method 7", [&] { std::string m = member(hi, "hi"); m[2] = 7; return m; }(), -1, "",
         "corrupted data"},
        {"header cut", member(hi, "hi").substr(0, 7), -1, "", "corrupted data"},
        {"name not ended", member(hi, "hi", 8).substr(0, 10) + "abc", -1, "", "corrupted data"},
        {"stored length check", member(stored_block("hello", 1), "hello"), -1, "", "corrupted data"},
        {"distance before the start", member(fixed_block({{'a', -1}, {257, 1}}), "a"), -1, "a",
         "corrupted data"},
        {"distance code 30", member(fixed_block({{'a', -1}, {257, 30}}), "a"), -1, "a",
         "corrupted data"},
        {"length symbol 286", member(fixed_block({{286, 0}}), ""), -1, "", "corrupted data"},
        {"block type 3", member("\x07", ""), -1, "", "corrupted data"},
        {"287 literal/length codes", member(dynamic_block(287, 1, {}, ""), ""), -1, "",
         "corrupted data"},
        {"no end-of-block code",
         member(dynamic_block(257, 1, {{18, 127}, {18, 106}, {1, 0}, {0, 0}, {1, 0}}, "0"), ""), -1,
         "", "corrupted data"},
        {"lengths past the count", member(dynamic_block(257, 1, {{18, 127}, {18, 127}, {18, 127}}, ""), ""),
         -1, "", "corrupted data"},
        {"over-subscribed lengths", member([] {
             deflate_writer w;
             w.put(1, 1), w.put(2, 2), w.put(0, 5), w.put(0, 5), w.put(15, 4);
             for (int i = 0; i < 19; ++i) w.put(1, 3);
             return w.finish();
         }(), ""), -1, "", "corrupted data"},
        {"bad CRC", [&] { std::string m = member(hi, "hi"); m[m.size() - 8] ^= 1; return m; }(), -1,
         "hi", "crc error"},
        {"cut in the trailer", member(hi, "hi").substr(0, member(hi, "hi").size() - 3), -1, "hi",
         "unexpected end of file"},
    };
    for (const member_case& c : cases) check(c);
    // A wrong length is reported, the data still delivered and the next
    // member still decoded.
    std::string bad_length = member(hi, "hi");
    bad_length[bad_length.size() - 4] ^= 2;
    check({"incorrect length", bad_length + member(aaaa, "aaaa"), -1, "hiaaaa", "incorrect length"});
}

TEST(Gunzip, TruncatedAndDamagedReferenceStreams) {
    std::string data = sample_data(300000, 5);
    std::string packed = run_filter("gzip -c -n -6", data);
    for (size_t cut : {size_t{12}, size_t{100}, packed.size() / 2, packed.size() - 5, packed.size() - 1}) {
        worker_run run = gunzip(packed.substr(0, cut));
        EXPECT_EQ(run.result, -1) << cut;
        EXPECT_NE(run.messages.find("unexpected end of file"), std::string::npos) << cut;
        EXPECT_TRUE(data.compare(0, run.output.size(), run.output) == 0) << cut;
    }
    // Damage after the header ends in an error or, at worst, in the right data.
    for (size_t at = 10; at < packed.size(); at += packed.size() / 97 + 1) {
        std::string bad = packed;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        worker_run run = gunzip(bad);
        if (run.result == 0) {
            EXPECT_TRUE(run.output == data) << "byte " << at;
        }
        EXPECT_NE(run.result == 0, run.messages.size() > 0) << "byte " << at;
    }
}

TEST(Gunzip, WriteFailure) {
    worker_run run = run_worker_into_closed_pipe(gunzip_stream, run_filter("gzip -c", sample_data(200000)), 2);
    EXPECT_EQ(run.result, -1);
    EXPECT_NE(run.messages.find("write: Broken pipe"), std::string::npos) << run.messages;
}
