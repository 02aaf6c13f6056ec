/*
 * Feeds inittab text to the parser through an in-memory stream and walks the linked list it
 * builds, then checks how a command line is split into arguments. The list hangs on one global
 * head, inittab_list, so each test that parses empties it before and after; entries left behind
 * would merge with or precede the next test's.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/inittab.h"

namespace {

// Always removing the head ends the loop only because each removal moves inittab_list on.
void clear_table() {
    while (inittab_list) remove_inittab_entry(inittab_list);
}

// The stream covers strlen bytes, so the parser meets end of file where the terminator stands. It
// is opened read-only, so the const text is not written to.
void parse(const char* text) {
    FILE* stream = fmemopen(const_cast<char*>(text), strlen(text), "r");
    ASSERT_NE(stream, nullptr);
    log_device = nullptr;   // messages to standard error only
    parse_inittab(stream);
    fclose(stream);
}

// The vector and each word in it are separate heap blocks owned by the caller, so each word is
// copied and then freed.
std::vector<std::string> words(const char* command) {
    std::vector<std::string> out;
    char** argv = command_vector(command);
    for (char** p = argv; *p; ++p) {
        out.push_back(*p);
        free(*p);
    }
    free(argv);
    return out;
}

// A bare id gets "/dev/" in front, so the first two lines name the same terminal and command and
// make one entry. The two ttyS0 lines merge in the same way.
TEST(Inittab, TerminalsActionsAndRepeats) {
    clear_table();
    parse("tty1::respawn:/bin/getty 1\n"
          "/dev/tty1::respawn:/bin/getty 1\n"
          "::sysinit:/etc/init.d/rcS\n"
          "   # a comment\n\n"
          "tty2::askfirst:-/bin/sh\n"
          "null::askfirst:-/bin/sh\n"
          "ttyS0::once:/bin/getty 1\n"
          "ttyS0::wait:/bin/getty 1\n");
    struct row {
        uint8_t action;
        const char* terminal;
        const char* command;
    } expected[] = {
        {action_respawn, "/dev/tty1", "/bin/getty 1"},
        {action_sysinit, "", "/etc/init.d/rcS"},
        {action_askfirst, "/dev/tty2", "-/bin/sh"},
        {action_wait, "/dev/ttyS0", "/bin/getty 1"},   // the later line's action wins
    };
    inittab_entry* e = inittab_list;
    for (const row& r : expected) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->action, r.action) << r.command;
        EXPECT_STREQ(e->terminal, r.terminal);
        EXPECT_STREQ(e->command, r.command);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);   // the askfirst on /dev/null was dropped
    clear_table();
}

TEST(Inittab, LongIdIsCut) {
    clear_table();
    parse("abcdefghijklmnopqrstuvwxyz0123456789::respawn:/bin/x\n");
    ASSERT_NE(inittab_list, nullptr);
    // The stored name holds 31 characters: 5 for "/dev/" and the 26 letters. The ten digits are
    // lost.
    EXPECT_STREQ(inittab_list->terminal, "/dev/abcdefghijklmnopqrstuvwxyz");
    clear_table();
}

TEST(Inittab, OverlongLinesAreRefusedWhole) {
    clear_table();
    // 255 characters are the most a line holds: longer lines are reported
    // and dropped, and what follows in them is no line of its own.
    std::string head = "::sysinit:/bin/echo ";
    std::string cut = head + std::string(255 - head.size(), 'x');
    // "::once:/bin/" has 12 characters, so this line is exactly 255 long and must be accepted
    // whole.
    std::string exact = "::once:/bin/" + std::string(255 - 12, 'z');
    // The last overlong line has no newline, so skipping the rest of a line must also stop at end
    // of file.
    std::string text = cut + "::respawn:/bin/tail-of-a-long-line\n" +
                       "# " + std::string(300, 'c') + "::respawn:/bin/tail-of-a-comment\n" +
                       exact + "\n" + cut + "::respawn:/bin/at-the-end";
    testing::internal::CaptureStderr();
    parse(text.c_str());
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_NE(inittab_list, nullptr);
    EXPECT_EQ(inittab_list->action, action_once);
    // The first 7 characters, "::once:", are the fields before the command.
    EXPECT_EQ(std::string(inittab_list->command), exact.substr(7));
    EXPECT_EQ(inittab_list->next, nullptr);
    // The message holds 125 characters between "\r" and "\n": 19 of fixed text and the first 106
    // of the line. It is expected twice, as the overlong comment is dropped silently.
    std::string reported = "\rBad inittab entry: " + cut.substr(0, 125 - 19) + "\n";
    EXPECT_EQ(messages, reported + reported);
    clear_table();
}

TEST(Inittab, CommandVectors) {
    EXPECT_EQ(words("  /bin/getty\t 38400   tty1 "),
              (std::vector<std::string>{"/bin/getty", "38400", "tty1"}));
    // Each command has a character that needs a shell, such as "|", ">", "=", "*" or ";", so it is
    // passed on unsplit. "exec" lets the program take the shell's place.
    for (const char* command : {"echo a | tee b", "echo a > b", "x=1 y", "ls *", "a;b"})
        EXPECT_EQ(words(command),
                  (std::vector<std::string>{"/bin/sh", "-c", std::string("exec ") + command}))
            << command;
}

}  // namespace
