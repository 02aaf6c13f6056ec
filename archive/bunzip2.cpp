// Placeholder until the decoder lands: every stream is refused.
#include "archive/bunzip2.h"

int bunzip2_open(bzip2_state** state_out, int, const void*, size_t) {
    *state_out = nullptr;
    return bunzip2_not_bzip2;
}
int bunzip2_read(bzip2_state*, void*, int) { return bunzip2_not_bzip2; }
void bunzip2_close(bzip2_state*) {}
int bunzip2_stream(int, int) { return bunzip2_not_bzip2; }
