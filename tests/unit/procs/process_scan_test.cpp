/*
 * Checks reading of per-process data, first on made-up stat text and then on the live process
 * table. stat_line builds one kernel-style line, parsed runs the parser on it, and the tests
 * compare the record that comes back. The scan tests use the running test process as the known
 * entry, so they need no fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "procs/process_scan.h"

namespace {

// A stat line: pid (name) state ppid pgrp session tty_nr tpgid flags minflt
// cminflt majflt cmajflt utime stime cutime cstime priority nice threads
// itrealvalue starttime vsize rss ...
std::string stat_line(const char* name, char state, long nice, unsigned long vsize,
                      unsigned long tty = 0) {
    char text[512];
    snprintf(text, sizeof text,
             "77 (%s) %c 5 6 7 %lu -1 4194560 10 0 0 0 13 14 0 0 20 %ld 1 0 100 %lu 3 "
             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
             name, state, tty, nice, vsize);
    return text;
}

// Taking the line by value gives the parser a writable buffer of its own. That buffer is gone once
// the record is returned, so name and state must not point into it.
process_info parsed(std::string line, unsigned page_shift = 2) {
    process_info info{};
    info.page_shift = page_shift;
    EXPECT_TRUE(parse_process_stat(&info, line.data()));
    return info;
}

TEST(ProcessStat, Fields) {
    // The minor number is split in the device word: 65 in the low byte and 3 from bit 20 up, which
    // joins as 65 + 3 * 256 = 833.
    process_info p = parsed(stat_line("sleep", 'S', 0, 8192 * 1024, (4u << 8) | 65 | (3u << 20)));
    EXPECT_STREQ(p.name, "sleep");
    EXPECT_STREQ(p.state, "S  ");
    EXPECT_EQ(p.ppid, 5);
    EXPECT_EQ(p.pgid, 6);
    EXPECT_EQ(p.sid, 7);
    EXPECT_EQ(p.tty_major, 4);
    EXPECT_EQ(p.tty_minor, 65 | (3 << 8));
    EXPECT_EQ(p.utime, 13u);
    EXPECT_EQ(p.stime, 14u);
    EXPECT_EQ(p.vsz_kb, 8192u);
    EXPECT_EQ(p.rss_kb, 12u);   // 3 pages of 4 KiB
}

TEST(ProcessStat, States) {
    // The second state column is W for a zero vsize, and the third is < or N for a negative or
    // positive nice value. A 16-character name is cut to 15.
    const struct {
        const char* name;
        char state;
        long nice;
        unsigned long vsize;
        const char* expected_name;
        const char* expected_state;
    } cases[] = {
        {"a) b", 'R', 0, 4096, "a) b", "R  "},                  // name ends at the last ")"
        {"kthreadd", 'S', 0, 0, "kthreadd", "SW "},             // kernel thread
        {"gone", 'Z', 0, 0, "gone", "Z  "},                      // zombie: never "ZW"
        {"hurry", 'S', -5, 4096, "hurry", "S <"},
        {"lazy", 'S', 10, 4096, "lazy", "S N"},
        {"0123456789abcdef", 'S', 0, 4096, "0123456789abcde", "S  "},
    };
    for (const auto& c : cases) {
        process_info p = parsed(stat_line(c.name, c.state, c.nice, c.vsize));
        EXPECT_STREQ(p.name, c.expected_name) << c.name;
        EXPECT_STREQ(p.state, c.expected_state) << c.name;
        // Shows that the fields after an odd or overlong name still line up.
        EXPECT_EQ(p.ppid, 5) << c.name;
    }
}

TEST(ProcessStat, BrokenLinesAreRefused) {
    for (const char* text : {"", "77 sleep S 1", "77 (x", "77 (x)"}) {
        std::string line = text;
        process_info info{};
        EXPECT_FALSE(parse_process_stat(&info, line.data())) << text;
    }
}

TEST(ProcessScan, WalkFindsThisProcess) {
    bool found = false;
    process_info* p = nullptr;
    while ((p = next_process(p, want_pid | want_owner | want_stat | want_argv0))) {
        if (p->pid != static_cast<uint32_t>(getpid())) continue;
        found = true;
        EXPECT_EQ(p->ppid, getppid());
        EXPECT_EQ(p->uid, geteuid());
        ASSERT_NE(p->argv0, nullptr);
    }
    EXPECT_TRUE(found);
}

TEST(ProcessScan, CommandLineDisplay) {
    char buffer[16];
    process_command_line(buffer, 15, static_cast<uint32_t>(getpid()), "unused");
    EXPECT_EQ(strlen(buffer), 15u);
    for (const char* c = buffer; *c; ++c) EXPECT_TRUE(*c >= 32 && *c < 0x7f);
    // No such process: the name in brackets, cut to the room, made printable.
    process_command_line(buffer, 8, 0, "x\033\x7f\xc3\xa9yzzzzz");
    // Eight characters of room: the bracket, x, four blanks for the four unprintable bytes, y and
    // one z. The closing bracket no longer fits.
    EXPECT_STREQ(buffer, "[x    yz");
}

}  // namespace
