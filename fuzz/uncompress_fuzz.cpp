// sources: archive/uncompress.cpp core/messages.cpp core/io.cpp core/checked.cpp
// The compress (LZW) stream worker; the caller has consumed the magic.
#include "archive/uncompress.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uncompress_stream(fuzz::input_descriptor(data, size), fuzz::null_output());
    return 0;
}
