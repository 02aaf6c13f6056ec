/*
 * Checks the signal table in both directions, from name to number and back, against the constants
 * of signal.h. One test covers the values, one the order of the list, and one the text forms a
 * user may type.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "procs/signals.h"

namespace {

struct named_signal {
    const char* name;
    int number;
};

// Each platform's own numbers: SIGUSR1 is 10 here and 16 on the target.
const named_signal platform_signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT},     {"KILL", SIGKILL},
    {"BUS", SIGBUS},   {"SYS", SIGSYS},     {"TERM", SIGTERM},     {"USR1", SIGUSR1},
    {"USR2", SIGUSR2}, {"CHLD", SIGCHLD},   {"PWR", SIGPWR},       {"WINCH", SIGWINCH},
    {"URG", SIGURG},   {"POLL", SIGIO},     {"STOP", SIGSTOP},     {"TSTP", SIGTSTP},
    {"CONT", SIGCONT}, {"VTALRM", SIGVTALRM}, {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
};

// SIGIO has to come back as POLL, since the number maps to a single name.
TEST(SignalTable, NamesAndNumbersAreThePlatforms) {
    for (const named_signal& s : platform_signals) {
        EXPECT_EQ(signal_number(s.name), s.number) << s.name;
        EXPECT_STREQ(signal_name(s.number), s.name) << s.number;
    }
}

TEST(SignalTable, ListOrderIsFixed) {
    const char* expected[] = {"EXIT", "HUP",  "INT",  "QUIT", "ILL",   "TRAP", "ABRT", "FPE",
                              "KILL", "BUS",  "SEGV", "SYS",  "PIPE",  "ALRM", "TERM", "USR1",
                              "USR2", "CHLD", "PWR",  "WINCH", "URG",  "POLL", "STOP", "TSTP",
                              "CONT", "TTIN", "TTOU", "VTALRM", "PROF", "XCPU", "XFSZ"};
    // Must stop the test on a mismatch, because the loop below indexes expected by the table's own
    // size.
    ASSERT_EQ(sizeof expected / sizeof expected[0], static_cast<size_t>(signal_table_size));
    for (int i = 0; i < signal_table_size; ++i) EXPECT_STREQ(signal_table[i].name, expected[i]);
}

TEST(SignalTable, TextForms) {
    // Case is ignored and the SIG prefix is optional, but only before a name: "sig9" fails while
    // "9" works. A plain number passes even when the table has no such signal, as 200 does.
    const struct {
        const char* text;
        int number;
    } cases[] = {
        {"SIGkill", SIGKILL}, {"kill", SIGKILL}, {"Sigterm", SIGTERM}, {"9", 9},
        {"EXIT", 0},          {"sigexit", 0},    {"200", 200},         {"sig9", -1},
        {"", -1},             {"SIG", -1},       {"9x", -1},           {"nosuch", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(signal_number(c.text), c.number) << c.text;
    EXPECT_STREQ(signal_name(0), "EXIT");
    // Numbers without a name come back as decimal text, negative ones included.
    EXPECT_STREQ(signal_name(40), "40");
    EXPECT_STREQ(signal_name(-3), "-3");
}

}  // namespace
