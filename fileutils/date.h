#pragma once
// The one routine through which date sets the system clock; tests put
// their own in its place so that the machine's clock is never touched.
#include <ctime>

// 0 on success, -1 with errno set on failure.
extern int (*set_system_clock)(time_t when);
