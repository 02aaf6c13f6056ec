// mode_string and parse_mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fileutils/mode.h"

namespace {

// Checks mode_string, which renders a mode as ten characters, and parse_mode, which applies an
// octal or symbolic text to a mode in place and returns whether it was accepted. Clauses without
// who letters are limited by the process's umask, so the ParseMode fixture sets a known mask
// before each test and restores the old one afterwards.
TEST(ModeString, TypesAndSpecialBits) {
    // A special bit shares the place of an execute bit: s or t when both are set, S or T when
    // execute is missing, as in 04755 against 04644. A type that matches no known kind shows as
    // '?'.
    struct { mode_t mode; const char* text; } cases[] = {
        {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFREG | 04644, "-rwSr--r--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 02750, "-rwxr-s---"},
        {S_IFREG | 02740, "-rwxr-S---"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFCHR | 0620, "crw--w----"}, {S_IFBLK | 0660, "brw-rw----"},
        {S_IFIFO | 0644, "prw-r--r--"}, {S_IFSOCK | 0755, "srwxr-xr-x"},
        {0xE000 | 07777, "?rwsrwsrwt"}, {0, "?---------"},
    };
    for (const auto& c : cases) EXPECT_STREQ(mode_string(c.mode), c.text) << std::oct << c.mode;
}

struct mode_case {
    const char* text;
    mode_t before, after;   // after == before when rejected
    int accepted;
};

class ParseMode : public ::testing::Test {
protected:
    // umask returns the previous mask, which is kept for TearDown.
    void SetUp() override { saved = umask(022); }
    void TearDown() override { umask(saved); }
    mode_t saved;
};

TEST_F(ParseMode, Texts) {
    const mode_t file = S_IFREG, dir = S_IFDIR;
    // Clauses and operators apply from left to right. "+w" on 0444 adds 0222 without the masked
    // 022, giving 0644. "u+x-w+r" takes 0200 to 0300, 0100 and 0500. "u=rwx,g=u-w" copies rwx to
    // the group and then removes w, giving 0750.
    mode_case cases[] = {
        {"u+x,g-w", file | 0664, file | 0744, 1},
        {"a=r", file | 06755, file | 0444, 1},
        {"=", file | 0755, file, 1},
        {"go=u", file | 0700, file | 0777, 1},
        {"+x", file | 0644, file | 0755, 1},     // mask 022 lets all execute bits through
        {"+w", file | 0444, file | 0644, 1},     // only the owner's write bit
        {"-w", file | 0666, file | 0466, 1},    // only what the mask allows
        {"o+t", file | 0644, file | 0644, 1},
        {"+t", file | 0644, file | 01644, 1},
        {"+X", dir | 0644, dir | 0755, 1},
        {"+X", file | 0644, file | 0644, 1},
        {"+X", file | 0744, file | 0755, 1},
        {"u+s,g+s", file | 0755, file | 06755, 1},
        {"ug=rw,o=", file | 0777, file | 0660, 1},
        {"u=rwx,g=u-w", file, file | 0750, 1},
        {"u+x-w+r", file | 0200, file | 0500, 1},
        {",,a+x,", file, file | 0111, 1},
        {"", file | 0640, file | 0640, 1},
        {"u+", file | 0640, file | 0640, 1},
        {"755", file | 0644, 0755, 1},           // octal replaces the type bits too
        {"0", dir | 0755, 0, 1},
        {"7777", 0, 07777, 1},
        {"17777", 0, 0, 0},
        {"8", file | 0644, file | 0644, 0},
        {"75x", file | 0644, file | 0644, 0},
        {"u", file | 0644, file | 0644, 0},
        {"u!x", file | 0644, file | 0644, 0},
        {"u+xq", file | 0644, file | 0644, 0},
        {"u+x,g", file | 0644, file | 0644, 0},
        {"x", file | 0644, file | 0644, 0},
    };
    for (const auto& c : cases) {
        mode_t mode = c.before;
        EXPECT_EQ(parse_mode(c.text, &mode), c.accepted) << c.text;
        // Checked for rejected texts too: "u+x,g" starts with a valid clause, yet the mode must
        // stay 0644 and not become 0744.
        EXPECT_EQ(mode, c.after) << c.text << " gave " << std::oct << mode;
    }
}

TEST_F(ParseMode, MaskDecidesWithoutWhoLetters) {
    umask(077);
    mode_t mode = S_IFREG;
    EXPECT_EQ(parse_mode("+rwx", &mode), 1);
    EXPECT_EQ(mode, S_IFREG | 0700);
    mode = S_IFREG | 0777;
    EXPECT_EQ(parse_mode("-x", &mode), 1);
    // The mask 077 leaves only the owner's bit to remove: 0777 without 0100 is 0677.
    EXPECT_EQ(mode, S_IFREG | 0677);
    // A mask can be read only by setting one, so passing 077 reads it without changing it.
    EXPECT_EQ(umask(077), 077u);   // the mask itself is left as it was
}

}  // namespace
