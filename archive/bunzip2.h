#pragma once
// bzip2 stream decoder: reads from a descriptor or from a block in memory.
#include <cstddef>
#include <cstdint>

enum bunzip2_result : int {
    bunzip2_ok = 0,
    bunzip2_end = -1,          // end of the stream reached
    bunzip2_not_bzip2 = -2,    // bad stream header or block magic
    bunzip2_truncated = -3,    // the input ended early
    bunzip2_write_failed = -4,
    bunzip2_corrupt = -5,      // corrupt block data (includes a CRC mismatch)
    bunzip2_randomised = -7,   // obsolete randomised block
};

struct bzip2_state;

// source: a descriptor, or -1 to decode `length` bytes at `block`.
int bunzip2_open(bzip2_state** state_out, int source, const void* block, size_t length);
// Up to `count` bytes; returns the count produced or a result code.
// bunzip2_end comes after the last of consecutive streams.
int bunzip2_read(bzip2_state* state, void* buffer, int count);
void bunzip2_close(bzip2_state* state);
// Worker: decodes source into destination, streams written one after
// another as one; 0 on success, negative after any failure or after bytes
// past the last stream that are neither a stream nor zero padding.
int bunzip2_stream(int source, int destination);
