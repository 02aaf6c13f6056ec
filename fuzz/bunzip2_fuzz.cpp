// sources: archive/bunzip2.cpp archive/crc32.cpp core/messages.cpp core/io.cpp core/checked.cpp
// The bzip2 decoder from a block in memory, in reads of a size the input
// chooses, and as the stream worker on a descriptor.
#include <cstdlib>

#include "archive/bunzip2.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int out = fuzz::null_output();
    if (size == 0) return 0;
    int chunk = 1 + data[0] * 37;
    static char buffer[1 + 255 * 37];
    bzip2_state* state;
    if (bunzip2_open(&state, -1, data + 1, size - 1) == bunzip2_ok) {
        while (bunzip2_read(state, buffer, chunk) > 0) {
        }
        bunzip2_close(state);
    }
    bunzip2_stream(fuzz::input_descriptor(data + 1, size - 1), out);
    return 0;
}
