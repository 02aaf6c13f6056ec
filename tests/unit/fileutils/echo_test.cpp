// echo as the shell calls it: in-process, returning instead of exiting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fileutils/echo.h"

namespace {

// Runs echo_main with standard output sent to a temporary file.
std::string echo_output(std::vector<const char*> args, int* result) {
    // Pending output is written first, or it would be captured as echo's.
    fflush(stdout);
    int saved = dup(1);
    FILE* capture = tmpfile();
    dup2(fileno(capture), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("echo"));
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    *result = echo_main(static_cast<int>(argv.size() - 1), argv.data());
    // The text may still sit in stdio's buffer, so it is pushed out while descriptor 1 is the
    // file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // Descriptor 1 shared this file's offset, which now stands at the end.
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;) text += static_cast<char>(c);
    fclose(capture);
    return text;
}

TEST(Echo, ReturnsToTheCaller) {
    int result = 1;
    // \c drops the rest and the newline as well, leaving just "a".
    EXPECT_EQ(echo_output({"-e", "a\\cignored"}, &result), "a");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(echo_output({"-n", "one", "two"}, &result), "one two");
    EXPECT_EQ(result, 0);
}

TEST(Echo, ClosedOutputGivesMinusOne) {
    fflush(stdout);
    int saved = dup(1);
    close(1);
    char arg0[] = "echo", arg1[] = "x";
    char* argv[] = {arg0, arg1, nullptr};
    int result = echo_main(2, argv);
    // Restored before the check, since a failure would be reported on standard output.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(result, -1);
}

}  // namespace
