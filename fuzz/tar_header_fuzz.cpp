// sources: archive/tar_header.cpp
// libFuzzer target: the tar header block decoder and the numeric fields.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I.
//        fuzz/tar_header_fuzz.cpp archive/tar_header.cpp -o tar_header_fuzz
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/tar_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whole blocks through the decoder, as the reader sees them.
    for (size_t off = 0; off + tar_block_size <= size; off += tar_block_size) {
        tar_block block;
        int status = decode_tar_block(data + off, &block);
        if (status == tar_block_ok) {
            if (strlen(block.name) > 100 || strlen(block.prefix) > 155 ||
                strlen(block.linkname) > 100 || block.mode > 07777 ||
                block.size > INT64_MAX)
                __builtin_trap();
        }
    }
    // Any bytes as a field of any width up to 12.
    if (size >= 1) {
        size_t width = data[0] % 13;
        if (width + 1 <= size) {
            uint64_t value;
            parse_octal_field(data + 1, width, &value);
        }
    }
    // Writing then reading a field gives back the low digits.
    if (size >= 9) {
        uint64_t value;
        memcpy(&value, data + 1, 8);
        static const size_t widths[] = {7, 8, 12};
        for (size_t width : widths) {
            unsigned char field[12];
            format_octal_field(field, width, value);
            uint64_t back = ~0ULL;
            uint64_t low = value & ((1ULL << (3 * width)) - 1);
            if (!parse_octal_field(field, width, &back) || back != low) __builtin_trap();
        }
    }
    return 0;
}
