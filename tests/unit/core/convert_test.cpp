// Number parsing, names, texts, directories, lines and child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/applets.h"
#include "core/clock.h"
#include "core/io.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/users.h"
#include "tests/unit/core/whole_text.h"

namespace {

using ::testing::ExitedWithCode;

// Checks text conversions and small system helpers by their results, errno and exact error text.
// Fatal routines run under EXPECT_EXIT, in a child process, so their exit status and standard
// error can be examined while the test program goes on. Directory tests share the TempDir fixture,
// which makes a fresh directory and fixes the umask before a test and undoes both after it.
// Process tests start real programs, one of them joined to the test by two pipes whose ends must
// be closed in the right order.
struct bad_number {
    const char* text;
    const char* message;   // exact standard error
};

// Mostly the edges of the accepted ranges: 0 and 2^32 - 1, 2^16 - 1, 2^31 - 1, and 7 as the
// inclusive lower bound of 7 to 9.
TEST(CheckedNumbers, AcceptWholeDecimalTexts) {
    EXPECT_EQ(parse_unsigned("0"), 0u);
    EXPECT_EQ(parse_unsigned("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u16("65535"), 65535);
    EXPECT_EQ(parse_nonneg_int("2147483647"), 2147483647);
    EXPECT_EQ(parse_decimal_range("7", 7, 9), 7u);
    errno = EBADF;   // left alone on success
    parse_unsigned("12");
    EXPECT_EQ(errno, EBADF);
}

TEST(CheckedNumbers, FaultsAreFatalWithTheCommonMessages) {
    // Signs, blanks and the empty text are refused, not just trailing letters. 4294967296 is 2^32,
    // one past the largest value; the twenty nines do not fit 64 bits either, so a wider
    // intermediate type cannot let them through by wrapping.
    const bad_number unsigned_cases[] = {
        {"12abc", "kestrix: invalid number '12abc'\n"},
        {"-1", "kestrix: invalid number '-1'\n"},
        {"+1", "kestrix: invalid number '+1'\n"},
        {" 1", "kestrix: invalid number ' 1'\n"},
        {"", "kestrix: invalid number ''\n"},
        {"4294967296", "kestrix: invalid number '4294967296'\n"},
        {"99999999999999999999", "kestrix: invalid number '99999999999999999999'\n"},
    };
    for (const bad_number& c : unsigned_cases)
        EXPECT_EXIT(parse_unsigned(c.text), ExitedWithCode(1), whole(c.message))
            << c.text;
    // A well-formed number outside the caller's range gets the range message, not "invalid
    // number". 65536 still fits 32 bits, so it passes the parse and fails at the bound. The dots
    // are escaped because the expected text is a regular expression.
    EXPECT_EXIT(parse_u16("65536"), ExitedWithCode(1),
                "^kestrix: number 65536 is not in 0\\.\\.65535 range\n$");
    EXPECT_EXIT(parse_nonneg_int("2147483648"), ExitedWithCode(1),
                "^kestrix: number 2147483648 is not in 0\\.\\.2147483647 range\n$");
    EXPECT_EXIT(parse_decimal_range("3", 4, 8), ExitedWithCode(1),
                "^kestrix: number 3 is not in 4\\.\\.8 range\n$");
}

// One row serves both conversions: a long long holds 4294967295 as well as INT32_MIN without loss.
struct conversion_case {
    const char* text;
    int base;
    long long value;
    int error;        // errno afterwards
    int end_offset;   // where end_out points
};

// Two kinds of failure are told apart. "5 " and "5,6" still yield 5, with EINVAL and the end at
// the stray character; "12abc", where a letter follows the digits, yields all ones with ERANGE and
// the end at offset 2. Blanks and signs in front are not skipped, so " 5" and "-5" stop at offset
// 0.
TEST(ReportingConversions, ResultErrorAndEnd) {
    const conversion_case unsigned_cases[] = {
        {"5", 10, 5, 0, 1},
        {"5 ", 10, 5, EINVAL, 1},
        {"5,6", 10, 5, EINVAL, 1},
        {"12abc", 10, 0xFFFFFFFF, ERANGE, 2},
        {"abc", 10, 0xFFFFFFFF, ERANGE, 0},
        {"ff", 16, 255, 0, 2},
        {"0x1f", 0, 31, 0, 4},
        {"", 10, 0xFFFFFFFF, ERANGE, 0},
        {" 5", 10, 0xFFFFFFFF, ERANGE, 0},
        {"-5", 10, 0xFFFFFFFF, ERANGE, 0},
        {"4294967295", 10, 4294967295LL, 0, 10},
        {"4294967296", 10, 0xFFFFFFFF, ERANGE, 10},   // 32 bits on every target
    };
    for (const conversion_case& c : unsigned_cases) {
        char* end = nullptr;
        // Success leaves errno untouched, so it must be cleared first or a row expecting 0 would
        // see the value left by the row before.
        errno = 0;
        EXPECT_EQ(text_to_unsigned(c.text, &end, c.base), static_cast<uint32_t>(c.value)) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
        EXPECT_EQ(end - c.text, c.end_offset) << c.text;
    }
    // Failure returns -1, which is also a possible result, so errno is what tells them apart. A
    // lone "-" leaves the end at offset 0, before the minus sign, while "2147483648" is read
    // through its tenth digit and then refused.
    const conversion_case signed_cases[] = {
        {"-5", 10, -5, 0, 2},
        {"-", 10, -1, ERANGE, 0},
        {"-x", 10, -1, ERANGE, 0},
        {"2147483647", 10, 2147483647, 0, 10},
        {"-2147483648", 10, INT32_MIN, 0, 11},
        {"2147483648", 10, -1, ERANGE, 10},
        {"+5", 10, -1, ERANGE, 0},
    };
    for (const conversion_case& c : signed_cases) {
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(text_to_signed(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
        EXPECT_EQ(end - c.text, c.end_offset) << c.text;
    }
}

TEST(UsersAndGroups, LookupsAndCachedNames) {
    EXPECT_EQ(user_id_by_name("root"), 0u);
    EXPECT_EQ(group_id_by_name("root"), 0u);
    EXPECT_EXIT(user_id_by_name("no-such-user-kx"), ExitedWithCode(1),
                "^kestrix: unknown user name: no-such-user-kx\n$");
    EXPECT_EXIT(group_id_by_name("no-such-group-kx"), ExitedWithCode(1),
                "^kestrix: unknown group name: no-such-group-kx\n$");
    // Digits are taken as the id itself, so no account called 123 has to exist; other text goes to
    // the lookup function passed in.
    EXPECT_EQ(id_from_text("123", user_id_by_name), 123u);
    EXPECT_EQ(id_from_text("root", user_id_by_name), 0u);
    EXPECT_STREQ(cached_user_name(0), "root");
    EXPECT_STREQ(cached_group_name(0), "root");
    // No entry: the id in unsigned decimal, even above 2^31.
    EXPECT_STREQ(cached_user_name(3999999999u), "3999999999");
    EXPECT_STREQ(cached_group_name(3999999998u), "3999999998");
    // Cached: the same text comes back without a new lookup.
    EXPECT_EQ(cached_user_name(3999999999u), cached_user_name(3999999999u));
}

TEST(Texts, DecimalBoundedCopyWhitespaceAndLists) {
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the
    // smallest value has no literal of its own.
    EXPECT_STREQ(decimal_text_static(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_STREQ(decimal_text_static(4294967296LL), "4294967296");
    // Filled with 'x' so that the terminator can come only from the copy: a size of 4 leaves room
    // for three characters and the NUL.
    char buf[4] = {'x', 'x', 'x', 'x'};
    copy_text_bounded(buf, "abcdef", 4);
    EXPECT_STREQ(buf, "abc");
    // A size of 0 must write nothing, not even a terminator, so the 'q' has to survive.
    buf[0] = 'q';
    copy_text_bounded(buf, "abcdef", 0);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_STREQ(skip_whitespace(" \t\nx y"), "x y");
    char upper[] = "MiXeD1";
    EXPECT_STREQ(lowercase_in_place(upper), "mixed1");
    // The literal's own closing NUL follows the one after "temp" and forms the empty string that
    // ends the list. "pri" is a mere prefix of "priv" and must not match.
    const char list[] = "pub\0priv\0temp\0";
    EXPECT_EQ(index_in_string_list(list, "pub"), 0);
    EXPECT_EQ(index_in_string_list(list, "temp"), 2);
    EXPECT_EQ(index_in_string_list(list, "pri"), -1);
}

// An advance of 0 means no escape was recognised: the value is then the backslash itself and the
// cursor stays where it was.
struct escape_case {
    const char* text;   // after the backslash
    char value;
    int advance;
};

TEST(Texts, BackslashEscapes) {
    // Octal takes up to three digits while the value fits a byte. "400" would be 256, so only "40"
    // is used, giving 32; "777" likewise gives 63 from "77". In "18" the 8 is no octal digit,
    // which leaves 1.
    const escape_case cases[] = {
        {"101", 'A', 3},   {"x41z", 'A', 3},  {"x4", 4, 2},     {"xg", '\\', 0},
        {"q", '\\', 0},    {"", '\\', 0},     {"0", 0, 1},      {"377", '\377', 3},
        {"400", 32, 2},    {"777", 63, 2},    {"18", 1, 1},     {"n", '\n', 1},
        {"a", 7, 1},       {"b", 8, 1},       {"f", 12, 1},     {"r", 13, 1},
        {"t", 9, 1},       {"v", 11, 1},      {"\\", '\\', 1},  {"xFfz", '\377', 3},
    };
    for (const escape_case& c : cases) {
        const char* cursor = c.text;
        EXPECT_EQ(parse_backslash_escape(&cursor), c.value) << c.text;
        EXPECT_EQ(cursor - c.text, c.advance) << c.text;
    }
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kx-convert-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        // The umask belongs to the whole process. Fixing it at 022 makes the default modes
        // predictable, whatever the caller's shell had set.
        saved_mask = umask(022);
    }
    void TearDown() override {
        umask(saved_mask);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // Yields 0 when the path cannot be examined, so comparing with a nonzero mode also proves that
    // the path exists. The mask drops the file type bits.
    static mode_t mode_of(const std::string& p) {
        struct stat st{};
        if (stat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    std::string dir;
    mode_t saved_mask = 0;
};

TEST_F(TempDir, MakeDirectoryModesAndParents) {
    // A mode of -1 asks for the default: 0777 less the 022 mask is 0755.
    EXPECT_EQ(make_directory(path("plain").c_str(), -1, false), 0);
    EXPECT_EQ(mode_of(path("plain")), 0755u);
    umask(077);
    EXPECT_EQ(make_directory(path("m700").c_str(), 0700, false), 0);
    EXPECT_EQ(mode_of(path("m700")), 0700u);
    // A mode without owner write/search still lets the parents be made.
    EXPECT_EQ(make_directory(path("p/q/r").c_str(), 0555, true), 0);
    // An explicit mode is not cut by the umask: 0555 less 077 would have been 0500.
    EXPECT_EQ(mode_of(path("p/q/r")), 0555u);
    EXPECT_EQ(mode_of(path("p/q")), 0700u);   // 0777 less the 077 mask
    EXPECT_EQ(umask(022), 077u);               // mask restored
    // Existing last component: success and no change with parents.
    EXPECT_EQ(make_directory((path("p/q") + "//").c_str(), 0777, true), 0);
    EXPECT_EQ(mode_of(path("p/q")), 0700u);
}

// Both failures fall into one capture, so the comparison also fixes their order and shows that
// nothing else was printed.
TEST_F(TempDir, MakeDirectoryFailures) {
    EXPECT_EQ(make_directory(path("once").c_str(), -1, false), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_directory(path("once").c_str(), -1, false), -1);
    // A regular file stands where a parent directory is needed. Even with parents allowed this is
    // an error, and the message names the full path asked for.
    int fd = open(path("file").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(make_directory(path("file/sub").c_str(), -1, true), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kestrix: cannot create directory '" + path("once") + "': File exists\n" +
                       "kestrix: cannot create directory '" + path("file/sub") +
                       "': File exists\n");
    // Reads the mask back by setting it: the failing paths must also restore the 022 from SetUp.
    EXPECT_EQ(umask(022), 022u);
}

TEST(Streams, LinesWithAndWithoutNewline) {
    // 200 characters cross the 80-byte growth steps; a NUL ends a line.
    std::string longline(200, 'y');
    // The explicit length 4 keeps the embedded NUL; built from the bare literal, the string would
    // stop after "a".
    std::string input = "one\n" + longline + "\n" + std::string("a\0b\n", 4) + "last";
    // The stream reads the string's own storage, so input must stay alive and unchanged until
    // fclose.
    FILE* f = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(f, nullptr);
    char* line = read_stream_line(f);
    EXPECT_STREQ(line, "one");
    free(line);
    line = read_stream_line(f);
    EXPECT_EQ(std::string(line), longline);
    free(line);
    line = read_stream_line(f);
    EXPECT_STREQ(line, "a");
    free(line);
    // Reading resumes right after the NUL, so the rest of that text line comes back as a line of
    // its own.
    line = read_stream_line(f);
    EXPECT_STREQ(line, "b");
    free(line);
    line = read_stream_line(f);
    EXPECT_STREQ(line, "last");
    free(line);
    EXPECT_EQ(read_stream_line(f), nullptr);
    fclose(f);
}

TEST(Processes, SpawnAndWait) {
    // "sh" names an applet and would go through /bin/kestrix: use a
    // program that is not one.
    char* dash[] = {const_cast<char*>("dash"), const_cast<char*>("-c"),
                    const_cast<char*>("exit 7"), nullptr};
    EXPECT_EQ(wait_for_exit_code(spawn_program(dash)), 7);
    // The shell sends signal 9 to itself. Death by a signal is reported as 1000 plus its number,
    // here 1009, which keeps it apart from exit codes of 0 to 255.
    char* killed[] = {const_cast<char*>("dash"), const_cast<char*>("-c"),
                      const_cast<char*>("kill -9 $$"), nullptr};
    EXPECT_EQ(wait_for_exit_code(spawn_program(killed)), 1009);
    char* missing[] = {const_cast<char*>("kx-no-such-program"), nullptr};
    errno = 0;
    EXPECT_EQ(spawn_program(missing), -1);
    EXPECT_EQ(errno, ENOENT);
    // To waitpid, 0 and numbers below -1 mean process groups; here they must give -1 instead of
    // waiting for some other child.
    EXPECT_EQ(wait_for_exit_code(0), -1);
    EXPECT_EQ(wait_for_exit_code(-5), -1);
    EXPECT_EQ(wait_for_exit_code(getpid()), -1);   // not our child
}

TEST(Processes, SpawnWithStreams) {
    // The child reads our pipe as its input and writes into another as its
    // output; the ends it does not need close at its exec, so it sees the
    // end of input once ours is closed.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    char* tr[] = {const_cast<char*>("tr"), const_cast<char*>("a-z"), const_cast<char*>("A-Z"),
                  nullptr};
    pid_t pid = spawn_program(tr, {in[0], out[1]});
    ASSERT_GT(pid, 0);
    // The parent's copies must go once the child has its own. While out[1] stayed open here,
    // read_all below would never see the end of the output.
    close(in[0]);
    close(out[1]);
    // Six bytes fit the pipe's buffer, so this write cannot block although nothing has been read
    // from the other pipe yet.
    ASSERT_EQ(write(in[1], "piped\n", 6), 6);
    close(in[1]);
    char got[16] = {};
    EXPECT_EQ(read_all(out[0], got, sizeof got - 1), 6);
    EXPECT_STREQ(got, "PIPED\n");
    close(out[0]);
    EXPECT_EQ(wait_for_exit_code(pid), 0);
}

TEST(Processes, ClockAndPoll) {
    int64_t before = current_time_us();
    struct pollfd none{};
    // poll ignores a negative descriptor, so only the 20 ms timeout can end the call.
    none.fd = -1;
    EXPECT_EQ(poll_retry(&none, 1, 20), 0);
    int64_t elapsed = current_time_us() - before;
    // Microseconds: a little slack below the 20000 asked for, and a wide limit above for a loaded
    // machine.
    EXPECT_GE(elapsed, 15000);
    EXPECT_LT(elapsed, 10000000);
}

}  // namespace
