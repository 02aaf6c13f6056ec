#pragma once
// The map of a sparse file: where its stretches of data lie.  Everything
// between them, and after the last one up to the file's size, is a hole.
#include <cstdint>

struct sparse_chunk {
    uint64_t offset, length;
};
