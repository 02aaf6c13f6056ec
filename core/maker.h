#pragma once
// The gateway maker's utility library: running a command to its end and a
// clock for measuring intervals.  This build carries its own equivalent.
#include <cstdint>

struct wzt_time {
    int32_t tv_sec;
    int32_t tv_usec;   // 0..999999
};

// Runs `command` (at most 128 bytes, split into words at blanks; never
// through a shell) and waits for it; *status becomes 0 only for a normal
// exit with status 0.
int WZT_UTIL_ForkProcess(const char* command, int unused_a, int unused_b, int* status);
// A clock that never steps backwards.
int WZT_UTIL_GetSysTime(wzt_time* now);
