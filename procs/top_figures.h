#pragma once
// The figures top shows: memory from the meminfo table, CPU counters from
// the stat table, and the fixed-point scales of its %MEM and %CPU columns.
#include <cstdint>

// The tables top reads, relative to "/proc": stat, meminfo, loadavg.
extern const char* top_table_paths[3];

struct memory_figures {
    unsigned long total, used, free, shared, buffers, cached;   // kB
};

// Reads "MemTotal:"-style tables by key (any order, missing keys 0), or the
// old form whose second line is "Mem:" with byte counts.  False when the
// text is neither.
bool parse_memory_figures(const char* text, memory_figures* figures);
// "Mem: %luK used, ..." (no newline) into line, at most 78 characters.
void format_memory_line(const memory_figures& figures, char (&line)[80]);

struct cpu_ticks_snapshot {
    uint64_t usr, nice, sys, idle, iowait, irq, softirq, steal;
    uint64_t total, busy;
};

// The "cpu" line of the stat table; false when it holds fewer than four
// counters.
bool parse_cpu_ticks(const char* text, cpu_ticks_snapshot* ticks);
// "CPU: ..." (no newline): each counter's share of the time between the
// two snapshots.
void format_cpu_line(const cpu_ticks_snapshot& now, const cpu_ticks_snapshot& before,
                     char (&line)[96]);

// value times multiplier, shifted right by shift with rounding.
struct fixed_point_scale {
    uint64_t multiplier;
    int shift;
    uint32_t apply(uint64_t value) const;
};

// About vsz * 100 / total memory.
fixed_point_scale memory_percent_scale(unsigned long total_kb);
// About tick_delta * 100 * busy share / all ticks the processes used; raises
// *total_tick_delta to the busy delta when it is below it.
fixed_point_scale cpu_percent_scale(const cpu_ticks_snapshot& now,
                                    const cpu_ticks_snapshot& before,
                                    uint64_t* total_tick_delta);
