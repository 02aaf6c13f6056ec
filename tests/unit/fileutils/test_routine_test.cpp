// test as the shell's builtins call it: in-process, errors come back as 2.
#include <gtest/gtest.h>

#include <vector>

#include "fileutils/test.h"

namespace {

int run_test(std::vector<const char*> args) {
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    return test_main(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(TestRoutine, ErrorsReturnInsteadOfExiting) {
    EXPECT_EQ(run_test({"test", "a", "-eq", "1"}), 2);
    EXPECT_EQ(run_test({"test", "(", "x"}), 2);
    EXPECT_EQ(run_test({"[", "x"}), 2);
    EXPECT_EQ(run_test({"test", "-f"}), 0);
    // Nothing of the failed calls is left over for the next one.
    EXPECT_EQ(run_test({"[", "1", "-lt", "2", "]"}), 0);
    EXPECT_EQ(run_test({"[[", "x", "=", "y", "]]"}), 1);
    EXPECT_EQ(run_test({"test", "99999999999", "-gt", "1", "-o", "b", "-eq", "1"}), 2);
}

}  // namespace
