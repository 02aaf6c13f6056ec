// Numeric fields and block decoding of tar headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/tar_header.h"

namespace {

struct field_case {
    const char* bytes;   // the field's bytes (width given separately)
    size_t width;
    bool ok;
    uint64_t value;
};

TEST(TarFields, Parsing) {
    const field_case cases[] = {
        {"0000644\0", 8, true, 0644},
        {"00000644", 8, true, 0644},            // full width, no terminator
        {"   644 \0", 8, true, 0644},           // leading blanks, blank after
        {"\0\0\0\0\0\0\0\0", 8, true, 0},       // empty
        {"0000648\0", 8, false, 0},             // not octal
        {"12x45678901\0", 12, false, 0},
        {"77777777777\0", 12, true, 077777777777ULL},
        {"777777777777", 12, true, 0777777777777ULL},   // 2^36 - 1
        {"\x80\0\0\0\0\0\0\1\0\0\0\0", 12, true, 1ULL << 32},   // binary form
        {"\xc0\0\0\0\0\0\0\1\0\0\0\0", 12, false, 0},           // negative binary
        {"\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12, false, 0},   // past 64 bits
    };
    for (const field_case& c : cases) {
        uint64_t value = 12345;
        bool ok = parse_octal_field(reinterpret_cast<const unsigned char*>(c.bytes), c.width, &value);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.bytes;
        }
    }
}

TEST(TarFields, WritingKeepsTheLowDigits) {
    unsigned char field[12];
    format_octal_field(field, 8, 0644);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), std::string("0000644\0", 8));
    format_octal_field(field, 8, 012345670);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "12345670");   // full width
    format_octal_field(field, 12, 4294967296ULL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), std::string("40000000000\0", 12));
    format_octal_field(field, 7, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 7), std::string("000000\0", 7));
}

unsigned char* make_block(unsigned char* b, const char* name, char typeflag) {
    memset(b, 0, tar_block_size);
    strcpy(reinterpret_cast<char*>(b), name);
    format_octal_field(b + tar_mode, 8, 0755);
    format_octal_field(b + tar_size, 12, 0);
    b[tar_typeflag] = static_cast<unsigned char>(typeflag);
    memcpy(b + tar_magic, "ustar", 6);
    memset(b + tar_checksum, ' ', 8);
    format_octal_field(b + tar_checksum, 7, tar_checksum_unsigned(b));
    return b;
}

TEST(TarBlocks, StatusesAndFields) {
    unsigned char b[tar_block_size];
    tar_block out;
    EXPECT_EQ(decode_tar_block(make_block(b, "dir/x", '\0'), &out), tar_block_ok);
    EXPECT_STREQ(out.name, "dir/x");
    EXPECT_EQ(out.typeflag, '0');
    EXPECT_EQ(out.mode, 0755u);
    EXPECT_FALSE(out.has_device);
    make_block(b, "x", '0');
    b[tar_magic] = 'v';
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_bad_magic);
    make_block(b, "x", '0');
    b[tar_name + 50] = 'y';   // content changed after the sum
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_bad_checksum);
    memset(b, 0, sizeof b);
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_zero);
    // A binary size of 2^63 or more would seek backwards when skipped.
    make_block(b, "x", '0');
    memset(b + tar_size, 0, 12);
    b[tar_size] = 0x80;
    b[tar_size + 4] = 0x80;
    memset(b + tar_checksum, ' ', 8);
    format_octal_field(b + tar_checksum, 7, tar_checksum_unsigned(b));
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_bad_octal);
    b[tar_size + 4] = 0x7f;   // 2^63 - 1 still fits an offset
    memset(b + tar_size + 5, 0xff, 7);
    memset(b + tar_checksum, ' ', 8);
    format_octal_field(b + tar_checksum, 7, tar_checksum_unsigned(b));
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_ok);
    EXPECT_EQ(out.size, uint64_t(INT64_MAX));
    // A 100-character name fills its field without a terminator.
    make_block(b, "", '0');
    memset(b, 'n', 100);
    memset(b + tar_checksum, ' ', 8);
    format_octal_field(b + tar_checksum, 7, tar_checksum_unsigned(b));
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_ok);
    EXPECT_EQ(strlen(out.name), 100u);
    EXPECT_STREQ(out.linkname, "");
}

}  // namespace
