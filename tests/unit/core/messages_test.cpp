// Message composition, the fatal path, wrappers' messages and the file routines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/text.h"
#include "tests/unit/core/whole_text.h"

namespace {

using ::testing::ExitedWithCode;

// Checks message texts and exit statuses, then the checked wrappers, descriptor copies, file and
// link reading, path handling and terminal size. Calls that return are run through stderr_of,
// which hands back what they printed; calls that end the process run under EXPECT_EXIT in a child.
// The message routines depend on errno and on the process-wide exit_code_on_failure and
// message_sinks. Fatal tests change these inside the child, so the values of the test program, and
// of the tests after it, stay as they were.
template <typename F>
std::string stderr_of(F f) {
    // GoogleTest allows a single capture of standard error at a time, so f must not start one
    // itself.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// With errno 0 the message stands alone; otherwise a colon and the system's error text follow.
// Each lambda sets errno right before its call, since the capture itself may change it.
TEST(Messages, ErrorTextOnlyWhenThereIsOne) {
    EXPECT_EQ(stderr_of([] { errno = 0; warn_errno("plain %d", 1); }), "kestrix: plain 1\n");
    EXPECT_EQ(stderr_of([] { errno = ENOENT; warn_errno("open %s", "x"); }),
              "kestrix: open x: No such file or directory\n");
    // An empty format: one colon and blank, then the error text.
    EXPECT_EQ(stderr_of([] { errno = EACCES; warn_errno("%s", ""); }),
              "kestrix: : Permission denied\n");
    // Static, so the lambdas can use them without a capture. An empty or null format drops the
    // colon as well, unlike "%s" with an empty argument: it is the format that is tested, not the
    // finished text.
    static const char* empty = "";
    static const char* absent = nullptr;
    EXPECT_EQ(stderr_of([] { errno = EACCES; warn_errno(empty); }), "kestrix: Permission denied\n");
    EXPECT_EXIT(
        {
            errno = EINTR;
            fatal_errno(absent);
        },
        ExitedWithCode(1), whole("kestrix: Interrupted system call\n"));
    // errno is set here to show that this routine leaves it out of the message.
    EXPECT_EQ(stderr_of([] { errno = EACCES; warn_message("no error text"); }),
              "kestrix: no error text\n");
}

// EXPECT_EXIT looks at standard error alone, so dup2 sends standard output there too. "buffered "
// has no newline and waits in the stdio buffer; without a flush before the message it would come
// out after it, at exit.
TEST(Messages, StandardOutputIsFlushedFirst) {
    // Both streams into one pipe: the buffered line must come first.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            printf("buffered ");
            fatal_message("then the message");
        },
        ExitedWithCode(1), whole("buffered kestrix: then the message\n"));
}

TEST(FatalPath, StatusAndSuppressedMessages) {
    EXPECT_EXIT(
        {
            exit_code_on_failure = 7;
            errno = ENOENT;
            fatal_errno("gone");
        },
        ExitedWithCode(7), whole("kestrix: gone: No such file or directory\n"));
    // With no sink the text is dropped, but the process must still end with the status that was
    // set.
    EXPECT_EXIT(
        {
            message_sinks = 0;
            exit_code_on_failure = 3;
            fatal_message("never seen");
        },
        ExitedWithCode(3), "^$");
    EXPECT_EXIT(
        {
            errno = EPERM;
            fatal_errno_text("SIOCSIFFLAGS");
        },
        ExitedWithCode(1), whole("kestrix: SIOCSIFFLAGS: Operation not permitted\n"));
    // Resolver codes are numbered apart from errno, so their text comes from gai_strerror. The
    // expectation calls it too and so does not depend on the C library's wording.
    EXPECT_EXIT(fatal_resolver(EAI_NONAME, "bad address '%s'", "nohost"), ExitedWithCode(1),
                whole(std::string("kestrix: bad address 'nohost': ") + gai_strerror(EAI_NONAME) +
                      "\n"));
}

TEST(FatalPath, StatusStatedAtTheCall) {
    // The stated status wins over the run's; the scope sets the run's and
    // gives the old one back.
    EXPECT_EXIT(
        {
            exit_code_on_failure = 7;
            fatal_status_message(242, "no %s", "answer");
        },
        ExitedWithCode(242), whole("kestrix: no answer\n"));
    EXPECT_EXIT(
        {
            errno = ECONNREFUSED;
            fatal_status_errno(241, "connect");
        },
        ExitedWithCode(241), whole("kestrix: connect: Connection refused\n"));
    // The status goes from 3 to 5 and back to 3, then to 244, to 245 and back to 244. Had the
    // first scope not restored the 3, the exit with 99 would make the test fail; the final 244
    // shows that an inner scope gives back the outer one's value, not the original.
    EXPECT_EXIT(
        {
            exit_code_on_failure = 3;
            { failure_status_scope inner(5); }
            if (exit_code_on_failure != 3) exit(99);
            failure_status_scope outer(244);
            {
                failure_status_scope inner(245);
            }
            fatal_message("outer scope");
        },
        ExitedWithCode(244), whole("kestrix: outer scope\n"));
}

struct wrapper_case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*call)();
    const char* message;
};

TEST(CheckedWrappers, FixedMessages) {
    // Less obvious rows: 5000000000 does not fit 32 bits, so the offset must be printed at full
    // width, and a relative seek leaves the offset out. /dev/null is at its end at once, which
    // makes any exact read short. /proc/self/mem opens, but reading it at address 0 fails because
    // nothing is mapped there.
    const wrapper_case cases[] = {
        {"open", [] { checked_open("/nonexistent/kx", O_RDONLY); },
         "kestrix: can't open '/nonexistent/kx': No such file or directory\n"},
        {"fopen", [] { checked_fopen("/nonexistent/kx", "r"); },
         "kestrix: can't open '/nonexistent/kx': No such file or directory\n"},
        {"opendir", [] { checked_opendir("/nonexistent/kx"); },
         "kestrix: can't open '/nonexistent/kx': No such file or directory\n"},
        {"stat", [] { struct stat st; checked_stat("/nonexistent/kx", &st); },
         "kestrix: can't stat '/nonexistent/kx': No such file or directory\n"},
        {"chdir", [] { checked_chdir("/nonexistent/kx"); },
         "kestrix: chdir(/nonexistent/kx): No such file or directory\n"},
        {"dup2", [] { checked_dup2(-1, 5); },
         "kestrix: can't duplicate file descriptor: Bad file descriptor\n"},
        {"lseek set", [] { checked_lseek(-1, 5000000000LL, SEEK_SET); },
         "kestrix: lseek(5000000000): Bad file descriptor\n"},
        {"lseek cur", [] { checked_lseek(-1, 1, SEEK_CUR); },
         "kestrix: lseek: Bad file descriptor\n"},
        {"socket", [] { checked_socket(-1, 0, 0); },
         "kestrix: socket: Address family not supported by protocol\n"},
        {"short read", [] { char b[8]; read_exact(open("/dev/null", O_RDONLY), b, sizeof b); },
         "kestrix: short read\n"},
        {"copy short", [] { copy_fd_exact(open("/dev/null", O_RDONLY), -1, 10); },
         "kestrix: short read\n"},
        {"read file", [] { read_whole_file("/proc/self/mem", nullptr); },
         "kestrix: '/proc/self/mem': Input/output error\n"},
    };
    // Each call ends its own child process, so the loop carries on to the next row.
    for (const wrapper_case& c : cases)
        EXPECT_EXIT(c.call(), ExitedWithCode(1), whole(c.message)) << c.name;
    // These variants report and return, with a negative descriptor or a null pointer, so the
    // caller must test the result.
    EXPECT_EQ(stderr_of([] { EXPECT_LT(open_or_warn("/nonexistent/kx", O_RDONLY), 0); }),
              "kestrix: can't open '/nonexistent/kx': No such file or directory\n");
    // The root directory is no link; the message is a fixed text without the system's error text.
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(read_link_or_warn("/"), nullptr); }),
              "kestrix: /: cannot read link (not a symlink?)\n");
    // A null string passes through as null, without a message.
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(checked_strdup(nullptr), nullptr); }), "");
}

class Pipe {
public:
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed pipe is recorded but
    // does not stop the test.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    // Closes both numbers. A test that closes an end early stores -1 in its place; otherwise this
    // would close the number again, by then perhaps given to another file.
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

// A size of 0 means copy to end of file, and a destination of -1 means read and discard. The
// result is the number of bytes copied, which may fall short of the size at end of file, or -1 on
// an error.
TEST(CopyFd, SizesAndEndOfFile) {
    std::string data(10000, 'k');
    {
        // 5000 bytes are 4096 and then 904: the rest stays unread.
        Pipe p;
        // Nobody is reading yet: this relies on the pipe's buffer, 64 KiB by default on Linux, to
        // take all 10000 bytes without blocking.
        ASSERT_EQ(write_all(p.fds[1], data.data(), data.size()), 10000);
        Pipe out;
        EXPECT_EQ(copy_fd(p.fds[0], out.fds[1], 5000), 5000);
        close(p.fds[1]);
        p.fds[1] = -1;
        char rest[10000];
        // The write end is closed, so a request for 10000 ends after the 5000 left over. The next
        // line must ask for exactly 5000, because out's write end is still open and a larger
        // request would wait for ever.
        EXPECT_EQ(read_all(p.fds[0], rest, sizeof rest), 5000);
        EXPECT_EQ(read_all(out.fds[0], rest, 5000), 5000);
    }
    {
        Pipe p;
        ASSERT_EQ(write_all(p.fds[1], data.data(), 7000), 7000);
        close(p.fds[1]);
        p.fds[1] = -1;
        EXPECT_EQ(copy_fd(p.fds[0], -1, 0), 7000);   // to end of file, discarded
    }
    {
        Pipe p;
        ASSERT_EQ(write_all(p.fds[1], data.data(), 100), 100);
        close(p.fds[1]);
        p.fds[1] = -1;
        EXPECT_EQ(copy_fd(p.fds[0], -1, 5000), 100);   // ends early at end of file
    }
    EXPECT_EQ(copy_fd(-1, 1, 0), -1);
    // /dev/full refuses all writes for lack of space and /dev/zero never runs dry, so the failure
    // can come only from the writing side.
    int full = open("/dev/full", O_WRONLY);
    int zero = open("/dev/zero", O_RDONLY);
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(copy_fd(zero, full, 10), -1); }),
              "kestrix: write error: No space left on device\n");
    // A directory opens for reading but read on it fails, which brings out the message for the
    // other side.
    int dir = open("/", O_RDONLY);
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(copy_fd(dir, -1, 0), -1); }),
              "kestrix: read error: Is a directory\n");
    close(full);
    close(zero);
    close(dir);
}

TEST(ReadWholeFile, KernelFilesRegularFilesAndLimits) {
    // Kernel files report size 0 or cannot seek to their end: at most 1023
    // bytes are read.  The memory table is longer than that.
    for (const char* kernel_file : {"/proc/self/cmdline", "/proc/meminfo"}) {
        size_t count = 100000;   // the limit in, the count out
        char* text = read_whole_file(kernel_file, &count);
        EXPECT_GT(count, 0u) << kernel_file;
        EXPECT_LE(count, 1023u) << kernel_file;
        free(text);
    }
    // The caller's limit of 100000 does not lift the cap: a longer kernel file gives exactly 1023
    // bytes.
    size_t count = 100000;
    free(read_whole_file("/proc/meminfo", &count));
    EXPECT_EQ(count, 1023u);
    char path[] = "/tmp/kx-whole-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data(5000, 'w');
    ASSERT_EQ(write_all(fd, data.data(), data.size()), 5000);
    close(fd);
    // Without a count pointer the whole file is read. Building a string from the result relies on
    // a NUL after the data, and the caller frees the buffer.
    char* all = read_whole_file(path, nullptr);
    EXPECT_EQ(std::string(all), data);
    free(all);
    size_t limit = 100;
    char* some = read_whole_file(path, &limit);
    EXPECT_EQ(limit, 100u);
    EXPECT_EQ(std::string(some), data.substr(0, 100));
    free(some);
    unlink(path);
}

TEST(ReadLink, AnyLengthRelativeToADirectory) {
    char path[] = "/tmp/kx-link-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    int dir_fd = open(path, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    // Around the first buffer's size (64 with its NUL), and well past it.
    for (size_t length : {1u, 63u, 64u, 65u, 200u, 4000u}) {
        // 63 characters and the NUL just fill the first buffer; 64 is the first length that needs
        // a larger one. The target need not exist, since a link's text is only stored.
        std::string target(length, 't');
        std::string name = "l" + std::to_string(length);
        ASSERT_EQ(symlinkat(target.c_str(), dir_fd, name.c_str()), 0);
        char* got = read_link_at(dir_fd, name.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), target);
        free(got);
        std::string full = std::string(path) + "/" + name;
        got = read_link_alloc(full.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), target);
        free(got);
        // Removed in each round so that the directory is empty for the rmdir at the end.
        unlinkat(dir_fd, name.c_str(), 0);
    }
    // Failure gives null and leaves the reason in errno for the caller: ENOENT for a missing name,
    // EINVAL for something that is not a link.
    errno = 0;
    EXPECT_EQ(read_link_at(dir_fd, "missing"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_link_at(dir_fd, "."), nullptr);
    EXPECT_EQ(errno, EINVAL);
    close(dir_fd);
    rmdir(path);
}
struct join_case {
    const char* dir;
    const char* name;
    const char* joined;
};

TEST(Paths, JoinLastComponentAndEnds) {
    // Exactly one slash is supplied where the directory lacks one, and slashes leading the name
    // are dropped: "/bin/" and "//ls" give "/bin/ls". Slashes already ending the directory stay,
    // as in "a//b", and a null directory counts as empty.
    const join_case joins[] = {
        {"", "linuxrc", "/linuxrc"}, {nullptr, "x", "/x"},   {"/bin/", "//ls", "/bin/ls"},
        {"/bin", "ls", "/bin/ls"},   {"a", "", "a/"},        {"/", "/", "/"},
        {"a//", "b", "a//b"},
    };
    for (const join_case& c : joins) {
        char* j = join_path(c.dir, c.name);
        EXPECT_STREQ(j, c.joined) << (c.dir ? c.dir : "(null)") << " + " << c.name;
        free(j);
    }
    // A trailing slash leaves an empty last component. A lone "/" is the exception and comes back
    // whole, though "//" does not.
    const char* const last[][2] = {
        {"/", "/"}, {"a/b/", ""}, {"a/b", "b"}, {"plain", "plain"}, {"//", ""}, {"/x", "x"},
    };
    for (const auto& c : last) EXPECT_STREQ(path_last_component(c[0]), c[1]) << c[0];
    const char* const stripped[][2] = {
        {"a/b///", "b"}, {"/", "/"}, {"///", "/"}, {"dir/", "dir"}, {"x", "x"},
    };
    for (const auto& c : stripped) {
        // This variant cuts trailing slashes off in the buffer it is given, so it needs a writable
        // copy and not the literal.
        char buf[16];
        strcpy(buf, c[0]);
        EXPECT_STREQ(path_last_component_strip(buf), c[1]) << c[0];
    }
    const char* text = "abc/";
    // The result points at the matching last character itself, not past it; null and empty texts
    // simply do not match.
    EXPECT_EQ(ends_with_char(text, '/'), text + 3);
    EXPECT_EQ(ends_with_char(text, 'c'), nullptr);
    EXPECT_EQ(ends_with_char("", '/'), nullptr);
    EXPECT_EQ(ends_with_char(nullptr, '/'), nullptr);
}

struct size_case {
    const char* lines;
    const char* columns;
    unsigned rows_out, columns_out;
};

TEST(TerminalSize, EnvironmentFallbacks) {
    // Values from 2 to 29999 are taken; others fall back to 24 rows or 80 columns, each on its
    // own. 65538 is cut to 16 bits before that check, leaving 65538 - 65536 = 2, which passes.
    const size_case cases[] = {
        {"1", "40000", 24, 80},  {"50", "132", 50, 132}, {nullptr, nullptr, 24, 80},
        {"2", "29999", 2, 29999}, {"30000", "0", 24, 80}, {"65538", "abc", 2, 80},
    };
    int fd = open("/dev/null", O_RDONLY);   // not a terminal: the request fails
    for (const size_case& c : cases) {
        if (c.lines) setenv("LINES", c.lines, 1); else unsetenv("LINES");
        if (c.columns) setenv("COLUMNS", c.columns, 1); else unsetenv("COLUMNS");
        // Zeroed in each round, so a fallback must really be written even though the call reports
        // failure.
        unsigned rows = 0, columns = 0;
        EXPECT_NE(terminal_size(fd, &columns, &rows), 0);
        EXPECT_EQ(rows, c.rows_out) << (c.lines ? c.lines : "unset");
        EXPECT_EQ(columns, c.columns_out) << (c.columns ? c.columns : "unset");
        terminal_size(fd, nullptr, nullptr);   // both outputs may be absent
    }
    unsetenv("LINES");
    unsetenv("COLUMNS");
    close(fd);
}

// Run by the applet tests inside a sandbox that listens on /dev/log.
TEST(MessageSinks, SystemLogCopy) {
    if (!getenv("KX_SYSLOG_TEST")) GTEST_SKIP() << "needs a listener on /dev/log";
    message_sinks = sink_stderr | sink_syslog;
    warn_message("to the log %d", 5);
    info_message("information %d", 6);
    // The sinks are shared by the whole process, so later tests need standard error alone again.
    message_sinks = sink_stderr;
}

}  // namespace
