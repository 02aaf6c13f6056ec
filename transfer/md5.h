#pragma once
// MD5 (RFC 1321) as a running context, for Digest authentication.
#include <cstddef>
#include <cstdint>

struct md5_context {
    uint32_t state[4];
    uint64_t length;          // bytes hashed so far
    unsigned char block[64];  // the partial block
};

void md5_starts(md5_context* context);
void md5_update(md5_context* context, const void* bytes, size_t length);
void md5_finish(md5_context* context, unsigned char digest[16]);
// 32 lowercase hexadecimal characters and a NUL.
void make_hex(char out[33], const unsigned char digest[16]);
