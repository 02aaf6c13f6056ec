// The utility library layer: commands run to their end without a shell, and
// the interval clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "core/maker.h"

namespace {

int run(const std::string& command) {
    int status = 0;
    WZT_UTIL_ForkProcess(command.c_str(), -1, 0, &status);
    return status;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(MakerLayer, ForkProcessStatus) {
    EXPECT_EQ(run("true"), 0);
    EXPECT_NE(run("false"), 0);
    EXPECT_NE(run("no-such-program-kx"), 0);
    EXPECT_NE(run(""), 0);
    EXPECT_NE(run("   "), 0);
    EXPECT_NE(run(std::string(130, 'x')), 0);   // beyond the 128-byte command line
}

TEST(MakerLayer, ForkProcessNeverUsesAShell) {
    char dir[] = "/tmp/kx-maker-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // Blanks separate words; ';' and '$' are ordinary characters of a word.
    EXPECT_EQ(run("touch  " + d + "/a;touch\t" + d + "/$b"), 0);
    EXPECT_TRUE(exists(d + "/a;touch"));
    EXPECT_TRUE(exists(d + "/$b"));
    EXPECT_FALSE(exists(d + "/a"));
    std::string cleanup = "rm -rf " + d;
    EXPECT_EQ(run(cleanup), 0);
    EXPECT_FALSE(exists(d));
}

TEST(MakerLayer, SysTimeNeverStepsBack) {
    wzt_time first, second;
    WZT_UTIL_GetSysTime(&first);
    usleep(20000);
    WZT_UTIL_GetSysTime(&second);
    for (const wzt_time& t : {first, second}) {
        EXPECT_GE(t.tv_usec, 0);
        EXPECT_LE(t.tv_usec, 999999);
    }
    int64_t elapsed = (int64_t(second.tv_sec) - first.tv_sec) * 1000000 +
                      (second.tv_usec - first.tv_usec);
    EXPECT_GE(elapsed, 20000);
    EXPECT_LT(elapsed, 5000000);
}
