#pragma once
// The 512-byte tar header block: numeric fields, the checksum, and the
// decoding of one block into its fields (no messages, no exits, so that the
// decoder can be driven by a fuzzer).
#include <cstddef>
#include <cstdint>

#include "archive/sparse_map.h"

constexpr size_t tar_block_size = 512;

// Field offsets and widths of the ustar layout.
enum tar_field : uint16_t {
    tar_name = 0, tar_mode = 100, tar_uid = 108, tar_gid = 116, tar_size = 124,
    tar_mtime = 136, tar_checksum = 148, tar_typeflag = 156, tar_linkname = 157,
    tar_magic = 257, tar_user_name = 265, tar_group_name = 297, tar_major = 329,
    tar_minor = 337, tar_prefix = 345,
    // The old GNU layout ("ustar", two blanks, NUL) keeps times and the map
    // of a sparse file where POSIX keeps the prefix.
    tar_gnu_sparse = 386, tar_gnu_is_extended = 482, tar_gnu_real_size = 483,
};

using tar_sparse_chunk = sparse_chunk;
constexpr size_t tar_header_sparse_chunks = 4;      // in the header itself
constexpr size_t tar_extension_sparse_chunks = 21;   // per extension block

// Octal digits after optional blanks, at most `width` characters; the
// character after the digits (when inside the field) must be NUL or blank.
// A field whose first byte has the top bit set holds a big-endian binary
// number in its remaining bytes (written by some archivers for large values).
bool parse_octal_field(const unsigned char* field, size_t width, uint64_t* value);

// Zero-padded octal; the last width - 1 digits and a NUL when the leading
// digit is 0, otherwise all `width` digits without a terminator.
void format_octal_field(unsigned char* field, size_t width, uint64_t value);

// The checksum with the checksum field counted as eight blanks.
uint32_t tar_checksum_unsigned(const unsigned char* block);
int32_t tar_checksum_signed(const unsigned char* block);

enum tar_block_status : int {
    tar_block_ok = 0,
    tar_block_zero = 1,        // all 512 bytes zero: an end-of-archive block
    tar_block_bad_magic = -1,
    tar_block_bad_checksum = -2,
    tar_block_bad_octal = -3,
};

struct tar_block {
    char typeflag;                 // NUL already turned into '0'
    uint32_t mode;                 // the low 12 bits
    uint32_t uid, gid;
    uint64_t size;                 // below 2^63
    int64_t mtime;
    bool has_device;
    uint32_t major, minor;
    char name[101];                // name field, at most 100 characters
    char prefix[156];              // prefix field (POSIX headers only), at most 155 characters
    char linkname[101];
    // Typeflag 'S' (old GNU sparse): the first chunks of the map, whether
    // extension blocks follow, and the size of the whole file.
    tar_sparse_chunk sparse[tar_header_sparse_chunks];
    size_t sparse_count;
    bool sparse_extended;
    uint64_t real_size;
};

int decode_tar_block(const unsigned char* block, tar_block* out);

// One extension block of a sparse map: appends its chunks to `chunks` and
// sets `more` when another extension block follows.  False for a field
// that is not a number.
bool decode_sparse_extension(const unsigned char* block, tar_sparse_chunk* chunks, size_t* count,
                             bool* more);
