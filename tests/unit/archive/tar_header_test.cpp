// Numeric fields and block decoding of tar headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/tar_header.h"

namespace {

// One row of the parsing table. The bytes come as a pointer to a literal with NULs inside, so the
// width has to be given by hand: strlen would stop at the first NUL, and a full-width field has no
// NUL of its own.
struct field_case {
    const char* bytes;   // the field's bytes (width given separately)
    size_t width;
    bool ok;
    // Compared only when ok is true; rows that must fail put 0 here as a filler.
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
        // A start value that no row expects, so a parser that returns true without storing a
        // result is caught.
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
    // The explicit length 8 keeps the closing NUL in the comparison: seven digits, then the
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), std::string("0000644\0", 8));
    format_octal_field(field, 8, 012345670);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "12345670");   // full width
    // 2^32 is 4 * 8^10, eleven octal digits, which leaves exactly one byte of the twelve for the
    // NUL.
    format_octal_field(field, 12, 4294967296ULL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), std::string("40000000000\0", 12));
    format_octal_field(field, 7, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 7), std::string("000000\0", 7));
}

// Builds a minimal valid header in b, which must hold tar_block_size bytes. Fields not set here
// stay NUL, which reads as 0 or as an empty string. The name must be shorter than its 100-byte
// field. The checksum goes in last, so a caller that edits the block afterwards has to compute it
// again.
unsigned char* make_block(unsigned char* b, const char* name, char typeflag) {
    memset(b, 0, tar_block_size);
    strcpy(reinterpret_cast<char*>(b), name);
    format_octal_field(b + tar_mode, 8, 0755);
    format_octal_field(b + tar_size, 12, 0);
    b[tar_typeflag] = static_cast<unsigned char>(typeflag);
    memcpy(b + tar_magic, "ustar", 6);
    // The sum counts its own field as eight blanks, so they must be in place before it is taken.
    // The largest possible sum, 512 * 255 = 130560, is 377000 in octal: six digits and a NUL fill
    // seven bytes, and the eighth stays blank.
    memset(b + tar_checksum, ' ', 8);
    format_octal_field(b + tar_checksum, 7, tar_checksum_unsigned(b));
    return b;
}

TEST(TarBlocks, StatusesAndFields) {
    unsigned char b[tar_block_size];
    tar_block out;
    EXPECT_EQ(decode_tar_block(make_block(b, "dir/x", '\0'), &out), tar_block_ok);
    EXPECT_STREQ(out.name, "dir/x");
    // A NUL type flag, as old archives have for a regular file, is reported as '0'.
    EXPECT_EQ(out.typeflag, '0');
    EXPECT_EQ(out.mode, 0755u);
    EXPECT_FALSE(out.has_device);
    make_block(b, "x", '0');
    // The sum is stale now as well, so the expected status also shows that a wrong magic is
    // reported ahead of a wrong checksum.
    b[tar_magic] = 'v';
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_bad_magic);
    make_block(b, "x", '0');
    // Lies behind the NUL that ends the name, so the name still reads "x"; only the sum can notice
    // the change.
    b[tar_name + 50] = 'y';   // content changed after the sum
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_bad_checksum);
    memset(b, 0, sizeof b);
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_zero);
    // A binary size of 2^63 or more would seek backwards when skipped.
    make_block(b, "x", '0');
    memset(b + tar_size, 0, 12);
    // 0x80 in the first byte marks the binary form. The low 64 bits are bytes 4 to 11, most
    // significant first, so 0x80 in byte 4 is 2^63.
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
    // The mode digits follow the name directly in the block, so a copy that relied on a terminator
    // there would come out longer than 100.
    EXPECT_EQ(strlen(out.name), 100u);
    EXPECT_STREQ(out.linkname, "");
}

// Recomputes the checksum after a test has edited the block. It must come after the last edit, or
// decoding stops at the checksum instead of reaching the field under test.
void reseal(unsigned char* b) {
    memset(b + tar_checksum, ' ', 8);
    format_octal_field(b + tar_checksum, 7, tar_checksum_unsigned(b));
}

TEST(TarBlocks, OnlyAllZeroBlocksEndTheArchive) {
    unsigned char b[tar_block_size] = {};
    tar_block out;
    // The empty checksum field reads as 0, while the sum is 8 * 32 for the blanks plus 1, so 257.
    // The magic is all NUL here, and that is not expected to count as a bad magic.
    b[511] = 1;   // a NUL first byte alone is a header to check
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_bad_checksum);
    make_block(b, "", '0');   // a header with an empty name is a header
    EXPECT_EQ(decode_tar_block(b, &out), tar_block_ok);
}

TEST(TarBlocks, PrefixOnlyInPosixHeaders) {
    unsigned char b[tar_block_size];
    make_block(b, "f", '0');
    memcpy(b + tar_prefix, "dir", 3);
    reseal(b);
    tar_block out;
    ASSERT_EQ(decode_tar_block(b, &out), tar_block_ok);
    EXPECT_STREQ(out.prefix, "dir");
    // The old GNU magic: the same bytes are times (here of an incremental archive).
    memcpy(b + tar_magic, "ustar  ", 8);
    // Eleven digits and the literal's NUL, twelve bytes in all, in the place where a POSIX header
    // has its prefix.
    memcpy(b + tar_prefix, "15312144576", 12);
    reseal(b);
    ASSERT_EQ(decode_tar_block(b, &out), tar_block_ok);
    EXPECT_STREQ(out.prefix, "");
}

TEST(TarBlocks, IdsAndNumbersThatDoNotFit) {
    struct {
        tar_field field;
        size_t width;
        const char* bytes;
        int status;
    } cases[] = {
        {tar_uid, 8, "\x80\0\0\0\xff\xff\xff\xff", tar_block_ok},   // 2^32 - 1
        {tar_uid, 8, "\x80\0\0\1\0\0\0\0", tar_block_bad_octal},    // 2^32
        {tar_gid, 8, "\x80\0\0\1\0\0\0\0", tar_block_bad_octal},
        {tar_size, 12, "\x80\0\0\1\0\0\0\0\0\0\0\0", tar_block_bad_octal},   // 2^64
        {tar_mtime, 12, "\x80\0\0\1\0\0\0\0\0\0\0\0", tar_block_bad_octal},
        {tar_mtime, 12, "\xff\xff\xff\xfe\0\0\0\0\0\0\0\0", tar_block_bad_octal},   // below -2^63
    };
    for (auto& c : cases) {
        unsigned char b[tar_block_size];
        make_block(b, "f", '0');
        // Copies the whole width, since the values contain NULs.
        memcpy(b + c.field, c.bytes, c.width);
        reseal(b);
        tar_block out;
        EXPECT_EQ(decode_tar_block(b, &out), c.status) << c.field;
        // The only row that decodes is the uid one, so its value is fixed here; another row with
        // an ok status would need its own expected value.
        if (c.status == tar_block_ok) {
            EXPECT_EQ(out.uid, 0xffffffffu);
        }
    }
}

TEST(TarBlocks, OldGnuSparseMap) {
    unsigned char b[tar_block_size];
    make_block(b, "sparse", 'S');
    memcpy(b + tar_magic, "ustar  ", 8);
    // Each map entry is an offset and a length of 12 bytes each, so entries start 24 bytes apart.
    // Two are filled: 10 bytes at 4096 and 1 byte at 100000. The slots left NUL must not be
    // counted.
    format_octal_field(b + tar_gnu_sparse, 12, 4096);
    format_octal_field(b + tar_gnu_sparse + 12, 12, 10);
    format_octal_field(b + tar_gnu_sparse + 24, 12, 100000);
    format_octal_field(b + tar_gnu_sparse + 36, 12, 1);
    b[tar_gnu_is_extended] = 1;
    format_octal_field(b + tar_gnu_real_size, 12, 1 << 20);
    reseal(b);
    tar_block out;
    ASSERT_EQ(decode_tar_block(b, &out), tar_block_ok);
    ASSERT_EQ(out.sparse_count, 2u);
    EXPECT_EQ(out.sparse[1].offset, 100000u);
    EXPECT_EQ(out.sparse[1].length, 1u);
    EXPECT_TRUE(out.sparse_extended);
    EXPECT_EQ(out.real_size, 1u << 20);
    // An extension block: 21 slots and its own flag.
    unsigned char ext[tar_block_size] = {};
    // An extension block is bare map entries from byte 0, with no magic or checksum, so it needs
    // no resealing.
    format_octal_field(ext, 12, 5);
    format_octal_field(ext + 12, 12, 6);
    tar_sparse_chunk chunks[tar_extension_sparse_chunks];
    size_t count = 0;
    // Starts as true so that the false expected below has to come from the decoder, which finds
    // the block's flag byte zero.
    bool more = true;
    EXPECT_TRUE(decode_sparse_extension(ext, chunks, &count, &more));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(more);
    // Spoils the first digit of the first entry's length; a bad number must fail the whole block.
    ext[12] = 'x';
    count = 0;
    EXPECT_FALSE(decode_sparse_extension(ext, chunks, &count, &more));
}

}  // namespace
