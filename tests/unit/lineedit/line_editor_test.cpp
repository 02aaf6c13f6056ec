// The line editor on a real pseudo-terminal: a child process reads lines
// with it while the test types keys on the other side and reads back what
// the editor drew.
#include "lineedit/line_editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lineedit/completion.h"

namespace {

constexpr int timeout_ms = 20000;

struct call_result {
    int status;
    int error;
    std::string line;
};

// One child on a pty of `width` columns that calls read_edited_line `calls`
// times with one state, reporting each result through a pipe.
class editor_session {
public:
    editor_session(int calls, int width, const char* prompt = "$ ", unsigned flags = 37,
                   const char* search_path = nullptr, int size = 1024, bool hold_first = false)
        : prompt_(prompt), hold_first_(hold_first) {
        int results[2], go[2];
        EXPECT_EQ(pipe(results), 0);
        EXPECT_EQ(pipe(go), 0);
        struct winsize ws = {};
        ws.ws_col = width;
        ws.ws_row = 24;
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            close(results[0]);
            close(go[1]);
            run_child(calls, flags, search_path, size, results[1], go[0]);
        }
        close(results[1]);
        close(go[0]);
        results_ = results[0];
        go_ = go[1];
    }

    ~editor_session() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(master_);
        close(results_);
        close(go_);
    }

    // Everything the editor wrote since the last call of screen().
    std::string screen() {
        drain(0);
        std::string out = screen_.substr(taken_);
        taken_ = screen_.size();
        return out;
    }

    void wait_for_prompt() {
        size_t from = prompt_seen_;
        while (screen_.find(prompt_, from) == std::string::npos)
            ASSERT_TRUE(drain(timeout_ms)) << "no prompt; screen: " << screen_;
        prompt_seen_ = screen_.find(prompt_, from) + strlen(prompt_);
    }

    // Lets a child made with hold_first begin its first call.
    void begin() { ASSERT_EQ(write(go_, "g", 1), 1); }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Types keys after the next prompt and returns the result of that call.
    call_result line(const std::string& keys) {
        wait_for_prompt();
        type(keys);
        return result();
    }

    call_result result() {
        call_result r{};
        int header[3];
        read_exact(header, sizeof header);
        r.status = header[0];
        r.error = header[1];
        r.line.resize(header[2]);
        read_exact(r.line.data(), header[2]);
        drain(50);
        // The child waits for this before its next call, so what came so far
        // was all this call's.
        prompt_seen_ = screen_.size();
        EXPECT_EQ(write(go_, "g", 1), 1);
        return r;
    }

    void resize(int width) {
        struct winsize ws = {};
        ws.ws_col = width;
        ws.ws_row = 24;
        // The terminal itself signals its foreground process group.
        ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
    }

    // Reads until the output not yet taken by screen() holds `text`.
    void wait_for(const std::string& text) {
        while (screen_.find(text, taken_) == std::string::npos)
            ASSERT_TRUE(drain(timeout_ms)) << "no " << text << "; screen: " << screen_;
    }

    // Reads what is there (waiting up to ms for the first bytes).
    bool drain(int ms) {
        bool got = false;
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, got ? 50 : ms) <= 0) return got;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return got;
            screen_.append(buf, n);
            got = true;
        }
    }

private:
    [[noreturn]] void run_child(int calls, unsigned flags, const char* search_path, int size,
                                int out, int go) {
        line_editor_state state = {};
        state.edit_flags = flags;
        state.search_path = search_path;
        std::vector<char> buffer(size);
        char ok;
        if (hold_first_ && read(go, &ok, 1) != 1) _exit(2);
        for (int i = 0; i < calls; ++i) {
            errno = 0;
            int status = read_edited_line(prompt_, buffer.data(), size, &state);
            int header[3] = {status, errno, status > 0 ? status : 0};
            if (write(out, header, sizeof header) < 0 || write(out, buffer.data(), header[2]) < 0)
                _exit(2);
            if (read(go, &ok, 1) != 1) _exit(2);
        }
        release_line_history(&state);
        _exit(0);
    }

    void read_exact(void* buf, size_t n) {
        char* p = static_cast<char*>(buf);
        while (n > 0) {
            struct pollfd fds[2] = {{results_, POLLIN, 0}, {master_, POLLIN, 0}};
            ASSERT_GT(poll(fds, 2, timeout_ms), 0) << "no result; screen: " << screen_;
            if (fds[1].revents & POLLIN) drain(0);
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            ssize_t got = read(results_, p, n);
            ASSERT_GT(got, 0) << "editor ended; screen: " << screen_;
            p += got;
            n -= got;
        }
    }

    const char* prompt_;
    bool hold_first_;
    pid_t pid_;
    int master_ = -1;
    int results_ = -1;
    int go_ = -1;
    std::string screen_;
    size_t taken_ = 0;
    size_t prompt_seen_ = 0;
};

const std::string left = "\33[D", right = "\33[C", up = "\33[A", down = "\33[B";
const std::string home = "\33[H", end = "\33[F";

TEST(LineEditor, EditingKeys) {
    struct key_case {
        const char* keys;
        const char* line;
    } cases[] = {
        {"echo hi\r", "echo hi\n"},
        {"ac\33[Db\n", "abc\n"},                     // insertion in the middle
        {"ab\33[H\4\r", "b\n"},                      // Ctrl-D under the cursor
        {"abc\b\x7f" "d\r", "ad\n"},                  // backspace and DEL
        {"foo bar  \27\r", "foo \n"},                 // Ctrl-W: blanks, then the word
        {"xyz\33[1~A\33[4~B\r", "AxyzB\n"},           // Home and End with a tilde
        {"abc\33OH\33[3~\r", "bc\n"},                 // SS3 Home, delete with a tilde
        {"abc\33[D\33[C\33[CX\r", "abcX\n"},           // right at the end does nothing
        {"a\33[5x\r", "a\n"},                         // a digit without its tilde
    };
    editor_session s(sizeof cases / sizeof cases[0], 80, "$ ", 0);
    for (const key_case& c : cases) {
        call_result r = s.line(c.keys);
        EXPECT_EQ(r.line, c.line) << "keys " << c.keys;
        EXPECT_EQ(r.status, static_cast<int>(strlen(c.line))) << "keys " << c.keys;
    }
}

// Keys typed before the prompt came are read as the terminal delivered them:
// whole lines as they stand, and the end-of-input key as the end.
TEST(LineEditor, TypedAheadLinesAndEndOfInput) {
    editor_session s(3, 80, "$ ", 37, nullptr, 1024, true);
    s.type("early line\n\4");
    usleep(200000);
    s.begin();
    call_result first = s.result();
    EXPECT_EQ(first.line, "early line\n");
    call_result end = s.result();
    EXPECT_EQ(end.status, -1);
    EXPECT_EQ(end.error, 0);
    // The line was remembered: Up brings it back.
    EXPECT_EQ(s.line(up + "\r").line, "early line\n");
}

TEST(LineEditor, ScreenBytesOfInsertionAndEnter) {
    editor_session s(1, 80);
    s.wait_for_prompt();
    s.screen();
    s.type("ac" + left + "b\r");
    s.result();
    EXPECT_EQ(s.screen(), "ac\bbc\bc\r\n");
}

TEST(LineEditor, EndOfInputAndInterrupt) {
    editor_session s(3, 80, "$ ", 0);
    call_result interrupted = s.line("half a line\3");
    EXPECT_EQ(interrupted.status, 0);
    call_result eof = s.line("\4");
    EXPECT_EQ(eof.status, -1);
    EXPECT_EQ(eof.error, 0);
    EXPECT_EQ(s.line("\33[Z\r").status, 1);  // an unknown sequence rings and is ignored
    EXPECT_NE(s.screen().find('\a'), std::string::npos);
}

TEST(LineEditor, HistoryKeepsFifteenLines) {
    editor_session s(17, 80);
    for (int i = 1; i <= 16; ++i) s.line("line" + std::to_string(i) + "\r");
    std::string keys;
    for (int i = 0; i < 16; ++i) keys += up;   // the 16th has nowhere to go
    call_result r = s.line(keys + "\r");
    EXPECT_EQ(r.line, "line2\n");
    EXPECT_NE(s.screen().find('\a'), std::string::npos);
}

TEST(LineEditor, AnEditWhileBrowsingStaysInItsSlot) {
    editor_session s(3, 80);
    s.line("one\r");
    EXPECT_EQ(s.line(up + "X" + down + up + "\r").line, "oneX\n");
    // Ctrl-P and Ctrl-N browse too; the edit of "one" was kept in its slot.
    EXPECT_EQ(s.line("\20\20\r").line, "oneX\n");
}

TEST(LineEditor, WrappedLineMovesAcrossRows) {
    editor_session s(1, 20, "> ");
    s.wait_for_prompt();
    s.screen();
    s.type(std::string(30, 'w'));
    s.wait_for(std::string(12, 'w'));
    s.screen();
    s.type(home);
    s.wait_for("C");
    // 32 places in: row 1, column 12; home is row 0, column 2.
    EXPECT_EQ(s.screen(), "\r\33[1A\33[2C");
    s.type("\r");
    EXPECT_EQ(s.result().line, std::string(30, 'w') + "\n");
}

TEST(LineEditor, BackToColumnZeroOfARowMovesUpOnly) {
    editor_session s(1, 20, "> ");
    s.wait_for_prompt();
    std::string text;
    for (int i = 0; i < 45; ++i) text += static_cast<char>('a' + i % 26);
    s.type(text + home);
    std::string keys;
    for (int i = 0; i < 18; ++i) keys += right;   // line place 18: row 1, column 0
    s.type(keys);
    s.wait_for(text.substr(0, 18));
    s.screen();
    s.type("\4");   // the tail is re-printed into row 2, then the cursor goes back
    s.wait_for("\r\33[1A");
    std::string out = s.screen();
    EXPECT_EQ(out.substr(out.size() - 5), "\r\33[1A") << out;
    EXPECT_EQ(out.find("\33[0C"), std::string::npos) << out;
    s.type("\r");
    text.erase(18, 1);
    EXPECT_EQ(s.result().line, text + "\n");
}

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx-complete.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        bin_ = dir_ + "/bin";
        mkdir(bin_.c_str(), 0755);
        for (const char* name : {"echo-kx", "ectoplasm", "ecru"}) touch(bin_ + "/" + name);
        work_ = dir_ + "/work";
        mkdir(work_.c_str(), 0755);
        for (const char* name : {"notes.txt", "my file", "report-a", "report-b"})
            touch(work_ + "/" + name);
        mkdir((work_ + "/reports").c_str(), 0755);
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir("/"), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void touch(const std::string& path) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0755);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string dir_, bin_, work_;
};

TEST_F(CompletionTest, CommandsFromTheSearchList) {
    editor_session s(3, 80, "$ ", 37, bin_.c_str());
    EXPECT_EQ(s.line("ech\t\r").line, "echo-kx \n");
    EXPECT_EQ(s.line("true; ech\t\r").line, "true; echo-kx \n");
    EXPECT_EQ(s.line("cat x | ect\tfoo\r").line, "cat x | ectoplasm foo\n");
}

TEST_F(CompletionTest, FileNames) {
    editor_session s(5, 80, "$ ", 37, bin_.c_str());
    EXPECT_EQ(s.line("cat no\t\r").line, "cat notes.txt \n");
    EXPECT_EQ(s.line("cat my\t\r").line, "cat my\\ file \n");
    EXPECT_EQ(s.line("cat \"my f\t\r").line, "cat my\\ file \n");
    // Ambiguous: the bell and the common part.
    EXPECT_EQ(s.line("cat rep\t\r").line, "cat report\n");
    // Directories only after cd, with "/" and no blank.
    EXPECT_EQ(s.line("cd rep\t\r").line, "cd reports/\n");
}

TEST_F(CompletionTest, ListingInColumns) {
    touch(work_ + "/odd\033name");
    editor_session s(2, 40, "$ ", 37, bin_.c_str());
    s.wait_for_prompt();
    s.type("ls ");
    s.wait_for("ls ");
    s.screen();
    s.type("\t\t");
    s.wait_for("\r$ ls \33[J");
    // Six names, longest 9 plus 2: three columns of 11 in 40, two rows.
    EXPECT_EQ(s.screen(), "\a\r\n"
                          "my file    odd?name   report-b\r\n"
                          "notes.txt  report-a   reports/\r\n"
                          "\r$ ls \33[J");
    s.type("\r");
    s.result();
    // At 15 columns one name a row.
    s.resize(15);
    s.wait_for_prompt();
    s.type("cat rep\t\t");
    s.wait_for("reports/\r\n");
    std::string out = s.screen();
    EXPECT_NE(out.find("report-a\r\nreport-b\r\nreports/\r\n"), std::string::npos) << out;
    s.type("\r");
    s.result();
}

TEST_F(CompletionTest, ACompletionThatDoesNotFitChangesNothing) {
    editor_session s(1, 80, "$ ", 37, bin_.c_str(), 12);   // room for 10 bytes
    call_result r = s.line("cat note\t\r");
    EXPECT_EQ(r.line, "cat note\n");
    EXPECT_NE(s.screen().find('\a'), std::string::npos);
}

TEST(LineEditor, WindowChangeRedrawsInTheKeyLoop) {
    editor_session s(1, 80);
    s.wait_for_prompt();
    s.type("some text");
    s.wait_for("some text");
    s.screen();
    s.resize(40);
    s.wait_for("\33[J");
    EXPECT_EQ(s.screen(), "\r$ some text\33[J");
    s.type("!\r");
    EXPECT_EQ(s.result().line, "some text!\n");
}

TEST(LineEditor, PlainReadWithoutATerminal) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        char buf[64];
        int first = read_edited_line("p> ", buf, sizeof buf, nullptr);
        // The rest of the input is still there for whoever reads next.
        char rest[16] = {};
        ssize_t n = read(0, rest, sizeof rest - 1);
        printf("|%d|%s|%zd|%s|", first, buf, n, rest);
        fflush(stdout);
        _exit(0);
    }
    ASSERT_EQ(write(in[1], "first\nsecond\n", 13), 13);
    close(in[1]);
    close(out[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, n);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(got, "p> |6|first\n|7|second\n|");
}

TEST(EscapeForShell, EverySpecialCharacterGetsABackslash) {
    char* out = escape_for_shell("a b`\"#$%^&*()=+{}[]:;'|\\<>z");
    EXPECT_STREQ(out, "a\\ b\\`\\\"\\#\\$\\%\\^\\&\\*\\(\\)\\=\\+\\{\\}\\[\\]\\:\\;\\'\\|\\\\\\<\\>z");
    free(out);
}

TEST(CompletionWord, CutsTheLineAtCommandBoundaries) {
    struct word_case {
        const char* line;
        completion_kind kind;
        const char* word;
        int start;
    } cases[] = {
        {"ec", completion_kind::command, "ec", 0},
        {"ls -l fi", completion_kind::file, "fi", 6},
        {"cd /u", completion_kind::directory, "/u", 3},
        {"cat x >out", completion_kind::file, "out", 7},
        {"a && b", completion_kind::command, "b", 5},
        {"a 2>&1 | gr", completion_kind::command, "gr", 9},
        {"echo `ls` ca", completion_kind::file, "ca", 10},
        {"x `ca", completion_kind::command, "ca", 3},
        {"(ec", completion_kind::command, "ec", 1},
        {"cat 'my fi", completion_kind::file, "my fi", 4},
        {"cat my\\ fi", completion_kind::file, "my fi", 4},
        {"ls //~x", completion_kind::file, "~x", 3},
    };
    for (const word_case& c : cases) {
        completion_word w = find_completion_word(c.line, strlen(c.line));
        EXPECT_EQ(w.kind, c.kind) << c.line;
        EXPECT_STREQ(w.text, c.word) << c.line;
        EXPECT_EQ(w.start, c.start) << c.line;
        free(w.text);
    }
}

}  // namespace
