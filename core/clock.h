#pragma once
// Clocks, in microseconds.
#include <cstdint>

int64_t current_time_us();
// The clock that never steps (for waits and pacing).
int64_t monotonic_time_us();
