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

// Fixed-code matches of any length and distance, with their extra bits, and
// the output they stand for, made byte by byte.
struct fixed_stream {
    deflate_writer w;
    std::string plain;
    fixed_stream() {
        w.put(1, 1);
        w.put(1, 2);
    }
    void literal(int byte) {
        w.fixed(byte);
        plain += static_cast<char>(byte);
    }
    void match(int length, int distance) {
        static const int length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                            15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                            67, 83, 99, 115, 131, 163, 195, 227, 258};
        int l = 28;
        while (length_base[l] > length) --l;
        w.fixed(257 + l);
        int length_extra = l < 8 || l == 28 ? 0 : (l - 4) / 4;
        w.put(static_cast<uint32_t>(length - length_base[l]), length_extra);
        int code = 0, base = 1;
        for (int c = 0;; ++c) {
            int extra = c < 4 ? 0 : c / 2 - 1;
            if (distance < base + (1 << extra)) {
                code = c;
                break;
            }
            base += 1 << extra;
        }
        w.code(static_cast<uint32_t>(code), 5);
        w.put(static_cast<uint32_t>(distance - base), code < 4 ? 0 : code / 2 - 1);
        for (int i = 0; i < length; ++i)
            plain += plain[plain.size() - static_cast<size_t>(distance)];
    }
    std::string finish() {
        w.fixed(256);
        return member(w.finish(), plain);
    }
};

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

// Matches at every short distance (the pattern-repeating copies below 8,
// overlapping word copies up to 16) and of lengths around the copy steps,
// enough of them that some cross the output area's end, with the member's
// end coming at every few bytes so the last symbols go through the
// careful loop from different points.
TEST(Gunzip, ShortDistancesAndLoopSwitches) {
    fixed_stream f;
    for (int distance = 1; distance <= 17; ++distance) {
        for (int i = 0; i < distance; ++i) f.literal('a' + (i * 7 + distance) % 26);
        for (int round = 0; round < 40; ++round)
            for (int length : {3, 5, 7, 8, 9, 13, 15, 16, 17, 31, 33, 100, 257, 258})
                f.match(length, distance);
    }
    ASSERT_GT(f.plain.size(), 2u * 160 * 1024);
    std::string body = f.plain;
    check({"short distances", f.finish(), 0, body, ""});
    for (int tail = 0; tail < 48; ++tail) {
        fixed_stream g;
        for (int i = 0; i < 300; ++i) g.literal('a' + i % 23);
        g.match(258, 23);
        for (int i = 0; i < tail; ++i)
            i % 3 ? g.literal('A' + i % 26) : g.match(3 + i % 5, 1 + i % 8);
        std::string plain = g.plain, name = "tail of " + std::to_string(tail);
        check({name.c_str(), g.finish(), 0, plain, ""});
    }
}

// Faults met while plenty of input follows (where the fast loop decodes):
// everything before the faulty symbol is delivered, as at the input's end.
TEST(Gunzip, FaultsAmidLongInput) {
    auto with_tail = [](fixed_stream f, auto bad) {
        std::string before = f.plain;
        bad(f.w);
        for (int i = 0; i < 200; ++i) f.literal('z');
        return std::pair{f.finish(), before};
    };
    fixed_stream abc;
    for (int byte : {'a', 'b', 'c'}) abc.literal(byte);
    fixed_stream to_first = abc;
    to_first.match(258, 3);  // reaches the first byte exactly
    for (int i = 0; i < 200; ++i) to_first.literal('z');
    auto [too_far, too_far_out] = with_tail(abc, [](deflate_writer& w) {
        w.fixed(257);  // length 3
        w.code(3, 5);  // distance 4, one before the first byte
    });
    auto [code_30, code_30_out] = with_tail(abc, [](deflate_writer& w) {
        w.fixed(258);
        w.code(30, 5);
    });
    auto [symbol_286, symbol_286_out] = with_tail(abc, [](deflate_writer& w) { w.fixed(286); });
    member_case cases[] = {
        {"distance to the first byte", to_first.finish(), 0, to_first.plain, ""},
        {"distance before the start", too_far, -1, too_far_out, "corrupted data"},
        {"distance code 30", code_30, -1, code_30_out, "corrupted data"},
        {"length symbol 286", symbol_286, -1, symbol_286_out, "corrupted data"},
    };
    for (const member_case& c : cases) check(c);
}

// Rare bytes get literal codes longer than the first lookup level, and
// long inputs cut anywhere near their end stop with what came before.
TEST(Gunzip, LongCodesAndCutsNearTheEnd) {
    // Byte k about 1.6^k times as often as byte 0: codes up to 15 bits.
    std::string data;
    uint32_t x = 7;
    while (data.size() < 400000) {
        x = x * 1103515245u + 12345u;
        uint32_t r = (x >> 8) % 100000, k = 0;
        for (uint32_t weight = 100000 / 2; r < weight && k < 24; weight = weight * 5 / 8) ++k;
        data += static_cast<char>('A' + k);
    }
    std::string packed = run_filter("gzip -c -n -9", data);
    ASSERT_FALSE(packed.empty());
    worker_run whole = gunzip(packed);
    EXPECT_EQ(whole.result, 0) << whole.messages;
    EXPECT_TRUE(whole.output == data);
    for (size_t cut = packed.size() - 8 - 48; cut < packed.size() - 8; ++cut) {
        worker_run run = gunzip(packed.substr(0, cut));
        EXPECT_EQ(run.result, -1) << cut;
        EXPECT_NE(run.messages.find("unexpected end of file"), std::string::npos) << cut;
        EXPECT_TRUE(data.compare(0, run.output.size(), run.output) == 0) << cut;
    }
}

TEST(Gunzip, WriteFailure) {
    worker_run run = run_worker_into_closed_pipe(gunzip_stream, run_filter("gzip -c", sample_data(200000)), 2);
    EXPECT_EQ(run.result, -1);
    EXPECT_NE(run.messages.find("write: Broken pipe"), std::string::npos) << run.messages;
}
