/*
 * Checks the figures behind a top display: memory and CPU counters parsed from kernel text, the
 * two summary lines made from them, and the scales that turn raw values into percentages. CPU
 * shares need two snapshots, an earlier and a later one, because they describe the ticks between
 * them. The scale tests pin both exact percentages and the edge cases where a divisor would be
 * zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "procs/top_figures.h"

namespace {

TEST(TopMemory, KeysAreFoundWhereverTheKernelPutsThem) {
    // Today's kernels put MemAvailable between MemFree and Buffers.
    const char modern[] =
        "MemTotal:       24680444 kB\nMemFree:        15112556 kB\n"
        "MemAvailable:   21302372 kB\nBuffers:          114948 kB\n"
        "Cached:          7205536 kB\nSwapCached:            0 kB\n";
    memory_figures m;
    ASSERT_TRUE(parse_memory_figures(modern, &m));
    EXPECT_EQ(m.total, 24680444ul);
    EXPECT_EQ(m.free, 15112556ul);
    EXPECT_EQ(m.used, 24680444ul - 15112556ul);
    // There is no MemShared line in this text, so the figure is 0.
    EXPECT_EQ(m.shared, 0ul);
    EXPECT_EQ(m.buffers, 114948ul);
    EXPECT_EQ(m.cached, 7205536ul);   // never SwapCached
    char line[80];
    format_memory_line(m, line);
    EXPECT_STREQ(line,
                 "Mem: 9567888K used, 15112556K free, 0K shrd, 114948K buff, 7205536K cached");

    const char older[] = "MemTotal: 30000 kB\nMemFree: 1000 kB\nMemShared: 12 kB\n"
                         "Buffers: 34 kB\nCached: 56 kB\n";
    ASSERT_TRUE(parse_memory_figures(older, &m));
    EXPECT_EQ(m.used, 29000ul);
    EXPECT_EQ(m.shared, 12ul);
}

TEST(TopMemory, OldByteCountTable) {
    // This layout has its values in bytes and in fixed columns, so each is divided by 1024:
    // 31457280 becomes 30720. Used is a column here, not total minus free. The Swap row must not
    // replace the Mem row.
    const char old[] = "        total:    used:    free:  shared: buffers:  cached:\n"
                       "Mem:  31457280 20971520 10485760  1048576  2097152  4194304\n"
                       "Swap:        0        0        0\n";
    memory_figures m;
    ASSERT_TRUE(parse_memory_figures(old, &m));
    EXPECT_EQ(m.total, 30720ul);
    EXPECT_EQ(m.used, 20480ul);
    EXPECT_EQ(m.free, 10240ul);
    EXPECT_EQ(m.shared, 1024ul);
    EXPECT_EQ(m.buffers, 2048ul);
    EXPECT_EQ(m.cached, 4096ul);
    EXPECT_FALSE(parse_memory_figures("Something: 1\nElse: 2\n", &m));
    EXPECT_FALSE(parse_memory_figures("", &m));
}

TEST(TopMemory, LineStaysWithin78Characters) {
    // With 64-bit longs the full text would be 45 fixed characters plus five 20-digit numbers, 145
    // in all. Even ten-digit numbers would give 95, so the cut at 78 is reached either way.
    memory_figures huge{~0ul, ~0ul, ~0ul, ~0ul, ~0ul, ~0ul};
    char line[80];
    format_memory_line(huge, line);
    EXPECT_EQ(strlen(line), 78u);
}

TEST(TopCpu, CountersAndShares) {
    cpu_ticks_snapshot before, now;
    // Four counters are the least that is accepted; three are refused.
    EXPECT_FALSE(parse_cpu_ticks("cpu  1 2 3\n", &before));
    // The total is 100 + 0 + 50 + 800 = 950, and busy leaves out the 800 idle ticks. The cpu0 line
    // must not be added in.
    ASSERT_TRUE(parse_cpu_ticks("cpu  100 0 50 800\ncpu0 1 2 3 4\n", &before));
    EXPECT_EQ(before.total, 950u);
    EXPECT_EQ(before.busy, 150u);
    ASSERT_TRUE(parse_cpu_ticks("cpu  150 10 70 900 20 5 5 40\n", &now));
    EXPECT_EQ(now.total, 1200u);
    // Waiting for I/O counts as not busy, like idle: 1200 - 900 - 20 = 280.
    EXPECT_EQ(now.busy, 1200u - 900 - 20);
    char line[96];
    format_cpu_line(now, before, line);   // 250 ticks passed
    // User time went from 100 to 150, and 50 of 250 ticks is 20%. The eighth counter rose by 40,
    // which is part of the total but has no column, so the shares shown add up to 84.
    EXPECT_STREQ(line, "CPU:  20% usr   8% sys   4% nice  40% idle   8% io   2% irq   2% softirq");
    // No time passed: no division by zero, every share 0.
    format_cpu_line(now, now, line);
    EXPECT_STREQ(line, "CPU:   0% usr   0% sys   0% nice   0% idle   0% io   0% irq   0% softirq");
    // Counters beyond 32 bits.
    ASSERT_TRUE(parse_cpu_ticks("cpu  8589934592 0 0 8589934592\n", &before));
    ASSERT_TRUE(parse_cpu_ticks("cpu  8589934642 0 0 8589934642\n", &now));
    format_cpu_line(now, before, line);
    // Both user and idle grew by 50 of 100 ticks. The first 42 characters end right after the idle
    // share.
    EXPECT_EQ(strncmp(line, "CPU:  50% usr   0% sys   0% nice  50% idle", 42), 0) << line;
}

TEST(TopScales, MemoryPercent) {
    // 1311 of 131072 is just over 1%, and 6554 of 65536 just over 10%. The last row has a size 100
    // times the total, so results above 100 must not be clamped.
    struct { unsigned long total; uint32_t vsz; uint32_t want; } cases[] = {
        {131072, 1311, 1},     {131072, 65536, 50},      {65536, 65536, 100},
        {65536, 6554, 10},     {1024, 512, 50},          {1, 1, 100},
        {32768, 3276800, 10000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory_percent_scale(c.total).apply(c.vsz), c.want) << c.total << " " << c.vsz;
    EXPECT_EQ(memory_percent_scale(0).apply(12345), 0u);   // no total: no division by zero
}

TEST(TopScales, CpuPercent) {
    cpu_ticks_snapshot before{}, now{};
    before.total = 1000;
    before.busy = 100;
    now.total = 1400;   // 400 ticks passed, 200 of them busy
    now.busy = 300;
    uint64_t all_process_ticks = 200;
    // The sum is passed by pointer because the call may raise it. The share is 200 / 200 of the
    // process ticks times 200 / 400 busy, which makes 50%.
    fixed_point_scale scale = cpu_percent_scale(now, before, &all_process_ticks);
    // A process with all 200 process ticks had half of the machine.
    EXPECT_EQ(scale.apply(200), 50u);
    EXPECT_EQ(scale.apply(100), 25u);
    EXPECT_EQ(scale.apply(0), 0u);
    // The processes' sum is raised to the busy delta when it falls short.
    all_process_ticks = 50;
    scale = cpu_percent_scale(now, before, &all_process_ticks);
    EXPECT_EQ(all_process_ticks, 200u);
    EXPECT_EQ(scale.apply(200), 50u);
    // Nothing moved at all: no division by zero.
    all_process_ticks = 0;
    scale = cpu_percent_scale(before, before, &all_process_ticks);
    EXPECT_EQ(scale.apply(0), 0u);
    EXPECT_GE(scale.shift, 1);
    // The largest busy delta over a tiny divisor keeps a positive shift and
    // a product that fits 64 bits.
    now = before;
    now.busy += 65535;
    now.total += 65536;   // low 16 bits: 0
    all_process_ticks = 1;
    scale = cpu_percent_scale(now, before, &all_process_ticks);
    EXPECT_GE(scale.shift, 1);
    EXPECT_LT(scale.multiplier, uint64_t{1} << 33);
}

}  // namespace
