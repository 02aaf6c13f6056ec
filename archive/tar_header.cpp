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

void copy_field(char* out, const unsigned char* field, size_t width) {
    size_t len = strnlen(reinterpret_cast<const char*>(field), width);
    memcpy(out, field, len);
    out[len] = '\0';
}

}  // namespace

int decode_tar_block(const unsigned char* block, tar_block* out) {
    memset(out, 0, sizeof *out);
    if (block[0] == '\0') return tar_block_zero;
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
        if (!parse_octal_field(block + tar_major, 8, &v)) return tar_block_bad_octal;
        out->major = static_cast<uint32_t>(v);
        if (!parse_octal_field(block + tar_minor, 8, &v)) return tar_block_bad_octal;
        out->minor = static_cast<uint32_t>(v);
    }
    if (!parse_time_field(block + tar_mtime, 12, &out->mtime)) return tar_block_bad_octal;
    // Data is skipped by seeking: a size no file offset can hold is corrupt.
    if (!parse_octal_field(block + tar_size, 12, &out->size) || out->size > INT64_MAX)
        return tar_block_bad_octal;
    if (!parse_octal_field(block + tar_gid, 8, &v)) return tar_block_bad_octal;
    out->gid = static_cast<uint32_t>(v);
    if (!parse_octal_field(block + tar_uid, 8, &v)) return tar_block_bad_octal;
    out->uid = static_cast<uint32_t>(v);
    if (!parse_octal_field(block + tar_mode, 8, &v)) return tar_block_bad_octal;
    out->mode = static_cast<uint32_t>(v) & 07777;
    copy_field(out->name, block + tar_name, 100);
    copy_field(out->prefix, block + tar_prefix, 155);
    copy_field(out->linkname, block + tar_linkname, 100);
    return tar_block_ok;
}
