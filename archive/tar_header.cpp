// Decoding and encoding the fields of a tar header block.
#include "archive/tar_header.h"

#include <cstdint>
#include <cstring>

bool parse_octal_field(const unsigned char* field, size_t width, uint64_t* value) {
    if (width && (field[0] & 0x80)) {
        // Binary form: the rest of the field, big-endian; it must fit 64 bits.
        uint64_t v = field[0] & 0x3f;
        if (field[0] & 0x40) return false;   // negative values are not used here
        for (size_t i = 1; i < width; ++i) {
            if (v >> 56) return false;
            v = (v << 8) | field[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t v = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v >> 61) return false;
        v = v * 8 + (field[i] - '0');
    }
    if (i < width && field[i] != '\0' && field[i] != ' ') return false;
    *value = v;
    return true;
}

void format_octal_field(unsigned char* field, size_t width, uint64_t value) {
    // Every digit of a 64-bit value fits in 22 octal places.
    char digits[24];
    for (int i = 22; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    const char* last = digits + 23 - width;   // the last `width` digits
    if (last[0] == '0') {
        memcpy(field, last + 1, width - 1);
        field[width - 1] = '\0';
    } else {
        memcpy(field, last, width);
    }
}

uint32_t tar_checksum_unsigned(const unsigned char* block) {
    uint32_t sum = 8 * ' ';
    for (size_t i = 0; i < tar_block_size; ++i)
        if (i < tar_checksum || i >= tar_checksum + 8) sum += block[i];
    return sum;
}

int32_t tar_checksum_signed(const unsigned char* block) {
    int32_t sum = 8 * ' ';
    for (size_t i = 0; i < tar_block_size; ++i)
        if (i < tar_checksum || i >= tar_checksum + 8) sum += static_cast<signed char>(block[i]);
    return sum;
}

namespace {

// A time, which may lie before 1970: archivers write those as negative
// base-256 numbers (two's complement over the whole field, first byte 0xff).
bool parse_time_field(const unsigned char* field, size_t width, int64_t* value) {
    if ((field[0] & 0xc0) != 0xc0) {
        uint64_t v;
        if (!parse_octal_field(field, width, &v)) return false;
        *value = static_cast<int64_t>(v);
        return true;
    }
    for (size_t i = 0; i + 8 < width; ++i)
        if (field[i] != 0xff) return false;   // beyond 64 bits
    uint64_t v = 0;
    for (size_t i = width - 8; i < width; ++i) v = (v << 8) | field[i];
    if (!(v >> 63)) return false;
    *value = static_cast<int64_t>(v);
    return true;
}

// Owner, group and device numbers: a base-256 field can hold more than the
// platform's id types, and a truncated id would be somebody else's.
bool parse_id_field(const unsigned char* field, size_t width, uint32_t* value) {
    uint64_t v;
    if (!parse_octal_field(field, width, &v) || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Chunks of a sparse map, `slots` entries of offset and length from `at`;
// the first empty offset ends the list.
bool parse_sparse_chunks(const unsigned char* at, size_t slots, tar_sparse_chunk* chunks,
                         size_t* count) {
    for (size_t i = 0; i < slots && at[24 * i] != '\0'; ++i) {
        tar_sparse_chunk& c = chunks[(*count)++];
        if (!parse_octal_field(at + 24 * i, 12, &c.offset) ||
            !parse_octal_field(at + 24 * i + 12, 12, &c.length) || c.offset > INT64_MAX ||
            c.length > INT64_MAX)
            return false;
    }
    return true;
}

void copy_field(char* out, const unsigned char* field, size_t width) {
    size_t len = strnlen(reinterpret_cast<const char*>(field), width);
    memcpy(out, field, len);
    out[len] = '\0';
}

}  // namespace

int decode_tar_block(const unsigned char* block, tar_block* out) {
    memset(out, 0, sizeof *out);
    // Only a block of zeros ends the archive: a damaged header whose first
    // byte happens to be NUL is checked like every other one.
    static const unsigned char zeros[tar_block_size] = {};
    if (memcmp(block, zeros, tar_block_size) == 0) return tar_block_zero;
    static const unsigned char no_magic[5] = {0, 0, 0, 0, 0};
    if (memcmp(block + tar_magic, "ustar", 5) != 0 && memcmp(block + tar_magic, no_magic, 5) != 0)
        return tar_block_bad_magic;
    uint64_t stored;
    if (!parse_octal_field(block + tar_checksum, 8, &stored) ||
        (stored != tar_checksum_unsigned(block) &&
         static_cast<int64_t>(stored) != tar_checksum_signed(block)))
        return tar_block_bad_checksum;

    out->typeflag = block[tar_typeflag] ? static_cast<char>(block[tar_typeflag]) : '0';
    uint64_t v;
    if (block[tar_major] != '\0') {
        out->has_device = true;
        if (!parse_id_field(block + tar_major, 8, &out->major) ||
            !parse_id_field(block + tar_minor, 8, &out->minor))
            return tar_block_bad_octal;
    }
    if (!parse_time_field(block + tar_mtime, 12, &out->mtime)) return tar_block_bad_octal;
    // Data is skipped by seeking: a size no file offset can hold is corrupt.
    if (!parse_octal_field(block + tar_size, 12, &out->size) || out->size > INT64_MAX)
        return tar_block_bad_octal;
    if (!parse_id_field(block + tar_gid, 8, &out->gid) ||
        !parse_id_field(block + tar_uid, 8, &out->uid))
        return tar_block_bad_octal;
    if (!parse_octal_field(block + tar_mode, 8, &v)) return tar_block_bad_octal;
    out->mode = static_cast<uint32_t>(v) & 07777;
    copy_field(out->name, block + tar_name, 100);
    copy_field(out->linkname, block + tar_linkname, 100);
    // "ustar" and NUL, version "00": POSIX.  "ustar  " and NUL: the old GNU
    // layout, whose bytes from 345 on are no prefix.
    if (memcmp(block + tar_magic, "ustar", 6) == 0)
        copy_field(out->prefix, block + tar_prefix, 155);
    if (out->typeflag == 'S') {
        if (!parse_sparse_chunks(block + tar_gnu_sparse, tar_header_sparse_chunks, out->sparse,
                                 &out->sparse_count) ||
            !parse_octal_field(block + tar_gnu_real_size, 12, &out->real_size) ||
            out->real_size > INT64_MAX)
            return tar_block_bad_octal;
        out->sparse_extended = block[tar_gnu_is_extended] != 0;
    }
    return tar_block_ok;
}

bool decode_sparse_extension(const unsigned char* block, tar_sparse_chunk* chunks, size_t* count,
                             bool* more) {
    *more = block[tar_extension_sparse_chunks * 24] != 0;
    return parse_sparse_chunks(block, tar_extension_sparse_chunks, chunks, count);
}
