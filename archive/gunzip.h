#pragma once
// gzip stream decoder (RFC 1952 members carrying RFC 1951 DEFLATE data).
#include <cstdint>

#include "archive/crc32.h"  // crc32_update, for the callers that check members

constexpr unsigned char gzip_magic[2] = {0x1f, 0x8b};

// Worker for the decompressor child: the caller has already consumed the
// first member's two magic bytes from source.  Decodes every member into
// destination; 0 on success, -1 after any header, data, CRC, length or
// write failure, or after bytes past the last member that are neither a
// member nor zero padding (each reported by a warning).
int gunzip_stream(int source, int destination);
