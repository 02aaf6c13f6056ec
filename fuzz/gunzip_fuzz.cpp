// sources: archive/gunzip.cpp archive/crc32.cpp core/messages.cpp core/io.cpp core/checked.cpp
// The gzip stream worker; like tar, the caller has consumed the magic.
#include "archive/gunzip.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gunzip_stream(fuzz::input_descriptor(data, size), fuzz::null_output());
    return 0;
}
