#pragma once
// Shared by the fuzz targets: the input as a descriptor, output dropped.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/messages.h"

const char* current_applet = "fuzz";

namespace fuzz {

// A memory file holding the input, positioned at `skip`.
inline int input_descriptor(const uint8_t* data, size_t size, size_t skip = 0) {
    static int fd = -1;
    if (fd < 0) fd = memfd_create("fuzz-input", 0);
    ftruncate(fd, 0);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    lseek(fd, static_cast<off_t>(skip), SEEK_SET);
    return fd;
}

inline int null_output() {
    static int fd = -1;
    if (fd < 0) fd = open("/dev/null", O_WRONLY);
    message_sinks = 0;   // the decoders' warnings would drown the fuzzer's output
    return fd;
}

}  // namespace fuzz
