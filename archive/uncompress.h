#pragma once
// Decoder of the LZW format of the Unix compress program (".Z" streams).

constexpr unsigned char compress_magic[2] = {0x1f, 0x9d};

// Worker for the decompressor child: the caller has already consumed the
// two magic bytes from source.  0 at the end of the input, -1 after a bad
// header, a corrupt code, input cut inside a code or a write failure (each
// reported by a warning).
int uncompress_stream(int source, int destination);
