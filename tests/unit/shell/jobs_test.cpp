// Job reports: the wait-status texts and the command text of a parsed tree
// as job listings show them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/input.h"
#include "shell/jobs.h"
#include "shell/memory.h"
#include "shell/parser.h"

namespace {

// Wait statuses as the kernel encodes them.
int exited(int code) { return (code & 0xff) << 8; }
// The signal sits in the low seven bits and 0x80 flags a core dump, so signal 11 with a core gives
// 0x8b.
int killed(int sig, bool core = false) { return sig | (core ? 0x80 : 0); }
// A low byte of 0x7f marks a stop and the signal moves up a byte: signal 20 gives 0x147f.
int stopped(int sig) { return (sig << 8) | 0x7f; }

// Each call also checks that the returned length leaves out the terminator. All texts have to fit
// the 64 bytes.
std::string text_of(int status, bool signals_only) {
    char buffer[64];
    int length = status_text(buffer, status, signals_only);
    EXPECT_EQ(length, static_cast<int>(strlen(buffer)));
    return buffer;
}

// With signals_only set, normal exits, stops, SIGINT and SIGPIPE give an empty text; the other
// deaths by signal keep theirs.
TEST(JobStatusText, FullAndSignalsOnly) {
    struct row {
        int status;
        const char* full;
        const char* signals_only;
    } rows[] = {
        {exited(0), "Done", ""},
        {exited(3), "Done(3)", ""},
        {killed(SIGTERM), strsignal(SIGTERM), strsignal(SIGTERM)},
        {killed(SIGKILL), strsignal(SIGKILL), strsignal(SIGKILL)},
        {killed(SIGINT), strsignal(SIGINT), ""},
        {killed(SIGPIPE), strsignal(SIGPIPE), ""},
        {stopped(SIGTSTP), strsignal(SIGTSTP), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(text_of(r.status, false), r.full);
        EXPECT_EQ(text_of(r.status, true), r.signals_only);
    }
    EXPECT_EQ(text_of(killed(SIGSEGV, true), true), std::string(strsignal(SIGSEGV)) + " (core dumped)");
}

// Destructors run in reverse order, so the input guard ends before the stack mark. The text is
// malloc'ed and belongs to the caller, hence the copy before free.
std::string rendered(const char* line) {
    stack_mark_scope mark;
    input_source_guard popped;
    push_string(line);
    char* text = command_text(parse_command_line(false));
    std::string result = text;
    free(text);
    return result;
}

// The text is rebuilt from the tree, not copied from the line: leading assignments and the final
// "&" vanish, ">" gains its descriptor 1, and the bodies of substitutions, functions and
// here-documents shrink to "...".
TEST(JobCommandText, RendersEveryConstruct) {
    struct row {
        const char* line;
        const char* text;
    } rows[] = {
        {"sleep 100 > /dev/null 2>&1 &", "sleep 100 1>/dev/null 2>&1"},
        {"a=1 cmd \"$x\" ${y:-d} $(z) $((1+2))", "cmd \"${x}\" ${y:-d} $(...) $((1+2))"},
        {"if true; then a; else b; fi", "if true; then a; else b; fi"},
        {"while a; do b; done", "while a; do b; done"},
        {"for i in 1 2; do echo $i; done", "for i in 1 2; do echo ${i}; done"},
        {"case x in a) one;; b) two;; esac", "case x in a) one;; b) two;; esac"},
        {"(a && b) || ! c; d | e", "(a && b) || !c; d | e"},
        {"f() { a; }", "f() { ... }"},
        {"cat <<EOF\nbody\nEOF", "cat <<..."},
        {"echo \"it's\" \\$ a\\\\b", "echo \"it\\'s\" \\$ a\\\\b"},
        {"exec 3<&- 4>&1", "exec 3<&- 4>&1"},
    };
    for (const row& r : rows) EXPECT_EQ(rendered(r.line), r.text) << r.line;
}

}  // namespace
