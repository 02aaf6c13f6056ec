// Memory, CPU and scale figures of top.
#include "procs/top_figures.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Turns the text of the tables into numbers, and the numbers into top's two summary lines and two
// column scales. The parsers clear their structure first, so absent figures read as 0; the CPU
// functions work on the difference between two readings. A scale is worked out once, so that
// applying it to a row takes a multiplication and a shift instead of a division.
const char* top_table_paths[3] = {"stat", "meminfo", "loadavg"};

namespace {

struct memory_key {
    char name[12];
    unsigned long memory_figures::*field;
};

constexpr memory_key memory_keys[] = {
    {"MemTotal:", &memory_figures::total},   {"MemFree:", &memory_figures::free},
    {"MemShared:", &memory_figures::shared}, {"Buffers:", &memory_figures::buffers},
    {"Cached:", &memory_figures::cached},
};

bool parse_keyed_table(const char* text, memory_figures* figures) {
    for (const char* line = text; line; line = strchr(line, '\n'), line = line ? line + 1 : line) {
        for (const memory_key& key : memory_keys) {
            size_t n = strlen(key.name);
            // Compared at the start of the line, so "SwapCached:" is not taken for "Cached:".
            if (strncmp(line, key.name, n) == 0) {
                sscanf(line + n, "%lu", &(figures->*key.field));
                break;
            }
        }
    }
    figures->used = figures->total - figures->free;
    return true;
}

bool parse_old_table(const char* text, memory_figures* figures) {
    const char* second = strchr(text, '\n');
    if (!second) return false;
    unsigned long total, used, free, shared, buffers, cached;
    // Nothing is stored unless all six numbers convert, so a failed parse leaves the zeros set by
    // parse_memory_figures.
    if (sscanf(second + 1, "Mem: %lu %lu %lu %lu %lu %lu", &total, &used, &free, &shared,
               &buffers, &cached) != 6)
        return false;
    *figures = {total / 1024, used / 1024, free / 1024, shared / 1024, buffers / 1024,
                cached / 1024};
    return true;
}

// The share of the interval one counter took, in percent.
unsigned share(uint64_t now, uint64_t before, uint64_t interval) {
    // Multiplying before dividing keeps the percentage, which is rounded down: 30 of 200 ticks
    // give 3000 / 200 = 15. The interval must not be 0.
    return static_cast<unsigned>((now - before) * 100 / interval);
}

}  // namespace

bool parse_memory_figures(const char* text, memory_figures* figures) {
    *figures = {};
    if (strncmp(text, "MemTotal:", 9) == 0) return parse_keyed_table(text, figures);
    return parse_old_table(text, figures);
}

void format_memory_line(const memory_figures& figures, char (&line)[80]) {
    snprintf(line, 79, "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached",
             figures.used, figures.free, figures.shared, figures.buffers, figures.cached);
}

bool parse_cpu_ticks(const char* text, cpu_ticks_snapshot* t) {
    *t = {};
    long long v[8] = {};
    int n = sscanf(text, "cpu  %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                   &v[3], &v[4], &v[5], &v[6], &v[7]);
    // Counters after the fourth may be absent and then stay 0 from the initialiser.
    if (n < 4) return false;
    uint64_t* fields[] = {&t->usr, &t->nice, &t->sys, &t->idle,
                          &t->iowait, &t->irq, &t->softirq, &t->steal};
    for (int i = 0; i < 8; ++i) {
        *fields[i] = static_cast<uint64_t>(v[i]);
        t->total += *fields[i];
    }
    t->busy = t->total - t->idle - t->iowait;
    return true;
}

void format_cpu_line(const cpu_ticks_snapshot& now, const cpu_ticks_snapshot& before,
                     char (&line)[96]) {
    uint64_t interval = now.total - before.total;
    // Two equal readings would divide by 0; with 1 the unchanged counters give 0%.
    if (interval == 0) interval = 1;
    snprintf(line, sizeof line,
             "CPU:%4u%% usr%4u%% sys%4u%% nice%4u%% idle%4u%% io%4u%% irq%4u%% softirq",
             share(now.usr, before.usr, interval), share(now.sys, before.sys, interval),
             share(now.nice, before.nice, interval), share(now.idle, before.idle, interval),
             share(now.iowait, before.iowait, interval), share(now.irq, before.irq, interval),
             share(now.softirq, before.softirq, interval));
}

uint32_t fixed_point_scale::apply(uint64_t value) const {
    // Half of 2^shift, added so that the shift rounds to nearest: with multiplier 1 and shift 2, 7
    // gives (7 + 2) >> 2 = 2.
    uint64_t half = shift > 0 ? uint64_t{1} << (shift - 1) : 0;
    return static_cast<uint32_t>((multiplier * value + half) >> shift);
}

fixed_point_scale memory_percent_scale(unsigned long total_kb) {
    // 209715200 is 100 * 2^21, so multiplier / 2^21 stands for 100 / total. For 65536 kB it is
    // 3200, which the loop brings to 200 with shift 17; a process of 32768 kB then gives 50. A
    // total of 0 makes the scale 0 instead of dividing by it.
    fixed_point_scale scale{total_kb ? 209715200u / total_kb : 0, 21};
    while (scale.multiplier >= 512) {
        scale.multiplier /= 4;
        scale.shift -= 2;
    }
    return scale;
}

fixed_point_scale cpu_percent_scale(const cpu_ticks_snapshot& now,
                                    const cpu_ticks_snapshot& before,
                                    uint64_t* total_tick_delta) {
    uint64_t busy = now.busy - before.busy;
    if (*total_tick_delta < busy) *total_tick_delta = busy;
    fixed_point_scale scale{(busy & 0xffff) * 6400, 6};
    // A multiplier of 0 would never reach the bound of the next loop.
    if (scale.multiplier == 0) scale.multiplier = 1;
    // Enlarged first so that the integer division below keeps its digits. With busy 50, interval
    // 200 and 50 process ticks, 320000 grows to 1310720000 at shift 18, becomes 131072 after
    // dividing by 10000, and shrinks to 512 at shift 10; a process with 50 ticks then shows 25%.
    while (scale.multiplier < (uint64_t{1} << 30)) {
        scale.multiplier *= 4;
        scale.shift += 2;
    }
    uint64_t divisor = ((now.total - before.total) & 0xffff) * *total_tick_delta;
    scale.multiplier /= divisor ? divisor : 1;
    // The shift stays positive: the rounding half needs a bit to stand on.
    while (scale.multiplier >= 1024 && scale.shift > 2) {
        scale.multiplier /= 4;
        scale.shift -= 2;
    }
    return scale;
}
