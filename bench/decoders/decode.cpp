// Bench-only driver (not part of the shipped executable): decodes standard
// input to standard output with one of the stream workers, the way tar's
// worker child runs them.  Usage: decode gzip|bzip2|compress
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "archive/bunzip2.h"
#if __has_include("archive/gunzip.h")
#include "archive/gunzip.h"
#define HAVE_GUNZIP 1
#endif
#if __has_include("archive/uncompress.h")
#include "archive/uncompress.h"
#define HAVE_UNCOMPRESS 1
#endif
#include "core/applets.h"

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    current_applet = "tar";
    [[maybe_unused]] unsigned char magic[2];
    if (strcmp(mode, "bzip2") == 0) return bunzip2_stream(0, 1) ? 1 : 0;
#ifdef HAVE_GUNZIP
    if (strcmp(mode, "gzip") == 0)
        return read(0, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b &&
                       gunzip_stream(0, 1) == 0
                   ? 0
                   : 1;
#endif
#ifdef HAVE_UNCOMPRESS
    if (strcmp(mode, "compress") == 0)
        return read(0, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x9d &&
                       uncompress_stream(0, 1) == 0
                   ? 0
                   : 1;
#endif
    fprintf(stderr, "usage: decode gzip|bzip2|compress\n");
    return 2;
}
