// date -s sets the clock through set_system_clock only; here a stand-in
// records the value, so the machine's clock is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileutils/date.h"

int date_main(int argc, char** argv);

namespace {

std::vector<time_t> clock_calls;
// When nonzero, record_clock still records the call but then fails with this error.
int failing_errno = 0;

int record_clock(time_t when) {
    clock_calls.push_back(when);
    if (failing_errno) {
        errno = failing_errno;
        return -1;
    }
    return 0;
}

int run_date(std::vector<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("date")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // Flushed before the switch, or text already buffered would end up in the sink; the flush
    // after the call keeps date's own output out of the test's.
    fflush(stdout);
    int saved = dup(1);
    FILE* sink = tmpfile();
    dup2(fileno(sink), 1);
    int status = date_main(static_cast<int>(argv.size() - 1), argv.data());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
    return status;
}

class DateSet : public ::testing::Test {
protected:
    void SetUp() override {
        saved_routine = set_system_clock;
        set_system_clock = record_clock;
        clock_calls.clear();
        failing_errno = 0;
        // With no offset from UTC, local fields equal those that timegm and gmtime_r use.
        setenv("TZ", "UTC0", 1);
    }
    void TearDown() override { set_system_clock = saved_routine; }
    int (*saved_routine)(time_t);
};

TEST_F(DateSet, EveryFormReachesTheRoutine) {
    EXPECT_EQ(run_date({"-s", "2024.05.06-07:08:09"}), 0);
    // Read as month, day, hour, minute, year, then seconds: 05 06 07 08 2024 .09, the same instant
    // as the line above.
    EXPECT_EQ(run_date({"050607082024.09"}), 0);     // an operand sets too
    EXPECT_EQ(run_date({"-s", "05.06-07:08:09", "+%s"}), 0);
    ASSERT_EQ(clock_calls.size(), 3u);
    EXPECT_EQ(clock_calls[0], 1714979289);
    EXPECT_EQ(clock_calls[1], 1714979289);
    // The year comes from the present; only month to second are given.
    struct tm tm;
    time_t now = time(nullptr);
    gmtime_r(&now, &tm);
    // Months count from 0, so 4 is May.
    tm.tm_mon = 4, tm.tm_mday = 6, tm.tm_hour = 7, tm.tm_min = 8, tm.tm_sec = 9;
    EXPECT_EQ(clock_calls[2], timegm(&tm));
}

TEST_F(DateSet, ShowingNeverSets) {
    EXPECT_EQ(run_date({"-d", "2024.05.06-07:08:09"}), 0);
    EXPECT_EQ(run_date({"-d", "12:30", "99"}), 0);
    EXPECT_EQ(run_date({"+%s"}), 0);
    EXPECT_TRUE(clock_calls.empty());
}

TEST_F(DateSet, RefusedClockIsAFailure) {
    failing_errno = EPERM;
    EXPECT_EQ(run_date({"-s", "2024.05.06-07:08:09"}), 1);
    // The refused call is made once and not tried again.
    EXPECT_EQ(clock_calls.size(), 1u);
}

// In the death tests' child a call of the clock routine shows as status 99.
int clock_must_stay(time_t) { _exit(99); }

TEST_F(DateSet, ImpossibleTimesAreRefusedAndNeverSet) {
    // A recorder would be of no use here: the death test's child has its own copy of clock_calls,
    // which the parent never sees.
    set_system_clock = clock_must_stay;
    for (const char* text : {"25:99", "24:00", "12:60", "12:30:60", "13320000", "00010000",
                             "02300000", "12:30xyz", "12:30 ", "2021.02.29-00:00",
                             "2023.04.31-12:00:00", "04.31-12:00", "050607082024.9x",
                             "0506070824x", "-1:30"}) {
        // Used as a regular expression; the dot is the only special character in these texts, and
        // it matches itself too.
        std::string expected = std::string("invalid date '") + text + "'";
        EXPECT_EXIT(run_date({"-s", text}), ::testing::ExitedWithCode(1), expected) << text;
        EXPECT_EXIT(run_date({"-d", text}), ::testing::ExitedWithCode(1), expected) << text;
    }
}

TEST_F(DateSet, EdgesOfTheCalendarStillSet) {
    for (const char* text : {"2024.02.29-23:59:59", "2000.02.29-00:00", "12.31-23:59",
                             "123123592037.59", "00:00:00", "022900002024"}) {
        EXPECT_EQ(run_date({"-s", text}), 0) << text;
    }
    // Entries 2 and 4 depend on the present date, so for them only the fact that they set the
    // clock is checked.
    ASSERT_EQ(clock_calls.size(), 6u);
    EXPECT_EQ(clock_calls[0], 1709251199);   // 2024-02-29 23:59:59 UTC
    EXPECT_EQ(clock_calls[1], 951782400);
    EXPECT_EQ(clock_calls[3], 2145916799);   // 2037-12-31 23:59:59: within a 32-bit time
}

}  // namespace
