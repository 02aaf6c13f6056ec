// The image head check and the payload write.  The cases write under /var
// and run a stand-in upgrade tool, so they run only inside the sandbox of
// tests/applets/transfer/test_headcheck.py, which sets KX_UPG_LOG (the
// tool's record of its argument vectors) and KX_UPG_STATUS (its exit status).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer/headcheck.h"

namespace {

// Null outside the sandbox. SetUp skips the test in that case, because the other helpers use the
// value without checking it.
const char* upg_log() { return getenv("KX_UPG_LOG"); }

// A file that cannot be opened gives "(missing)", which keeps it apart from an empty one. Bytes
// are appended by count, so NULs survive; tool_runs depends on that.
std::string read_file(const std::string& path) {
    std::string data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    return data;
}

// The argument vectors the stand-in tool recorded: one line per run, the
// words NUL-separated.
std::vector<std::vector<std::string>> tool_runs() {
    std::vector<std::vector<std::string>> runs;
    std::string log = read_file(upg_log());
    if (log == "(missing)") return runs;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        std::string line = log.substr(start, end - start);
        std::vector<std::string> words;
        size_t w = 0;
        while (w < line.size()) {
            size_t nul = line.find('\0', w);
            // The last word may end at the line's end with no NUL after it. A line of "-v", NUL,
            // "-f" therefore gives two words.
            if (nul == std::string::npos) nul = line.size();
            words.push_back(line.substr(w, nul - w));
            w = nul + 1;
        }
        runs.push_back(words);
        start = end + 1;
    }
    return runs;
}

void set_tool_status(int status) {
    FILE* f = fopen(getenv("KX_UPG_STATUS"), "w");
    fprintf(f, "%d\n", status);
    fclose(f);
}

// With i * 7 alone the bytes would repeat every 256 positions. The second term shifts the pattern:
// byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256. A block written twice or in the
// wrong place thus shows up in a comparison.
std::string payload(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

// lstat looks at the name itself, so a link whose target is missing still counts as existing.
bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

class HeadCheck : public testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves SetUp early but TearDown still runs, which is why out starts at -1
        // and TearDown tests both members before using them.
        if (!upg_log()) GTEST_SKIP() << "needs the head-check sandbox";
        // Tests count the tool's runs and look for the head file, so leftovers of an earlier test
        // have to go first.
        unlink(upg_log());
        unlink(image_head_file);
        set_tool_status(0);
        out_path = "/var/kx-payload-" + std::to_string(getpid());
        out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
    }
    void TearDown() override {
        if (out >= 0) close(out);
        if (!out_path.empty()) unlink(out_path.c_str());
        // The check setting belongs to the process and not to the fixture, so it is switched off
        // for whatever runs next.
        set_image_check(nullptr);
    }
    // Writes `data` in blocks; returns what the check printed.
    std::string write_blocks(const std::string& data, size_t block) {
        testing::internal::CaptureStdout();
        for (size_t at = 0; at < data.size(); at += block)
            checked_write(out, data.data() + at, std::min(block, data.size() - at));
        return testing::internal::GetCapturedStdout();
    }
    int out = -1;
    std::string out_path;
};

}  // namespace

TEST_F(HeadCheck, RunsOnceWhenTheHeadIsComplete) {
    const std::string data = payload(2000);
    set_image_check("model-A_1.2");
    // The head is 1024 bytes. Ten blocks bring 1000, and the eleventh completes the head with its
    // first 24 bytes; its other 76 are payload that must still be written.
    EXPECT_EQ(write_blocks(data, 100), "head check ok .\n");
    EXPECT_EQ(read_file(out_path), data);   // the rest of the eleventh block too
    auto runs = tool_runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string> expected = {"-v", "-f", image_head_file, "-c", "model-A_1.2",
                                               "600"};
    EXPECT_EQ(runs[0], expected);   // the tool also records the head file's mode
    EXPECT_EQ(read_file(image_head_file), data.substr(0, 1024));
    // After it has run the check is done for this process.
    EXPECT_EQ(image_head_check(data.data(), 1024), 0);
    EXPECT_EQ(tool_runs().size(), 1u);
}

TEST_F(HeadCheck, ShortPayloadAndCheckOff) {
    set_image_check("x");
    // One byte short of a full head: the payload is written, but no head file appears and the tool
    // does not run.
    EXPECT_EQ(write_blocks(payload(1023), 1023), "");
    EXPECT_FALSE(exists(image_head_file));
    EXPECT_TRUE(tool_runs().empty());
    set_image_check(nullptr);
    EXPECT_EQ(write_blocks(payload(3000), 1500), "");
    // A null pointer with length 0 is accepted and adds nothing to the size checked next.
    checked_write(out, nullptr, 0);
    EXPECT_EQ(read_file(out_path).size(), 1023u + 3000u);
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(HeadCheck, ShellCharactersStayOneWord) {
    // Run by a shell, the commands in these arguments would create /var/kx-p. They use ${IFS}
    // where a blank would stand, because an argument with a real blank is refused before the tool
    // starts.
    for (const char* argument : {"x;touch${IFS}/var/kx-p", "$(touch${IFS}/var/kx-p)", "a|sh", "`id`>/var/kx-p"}) {
        unlink(upg_log());
        // Setting the argument arms the check again; after the first round it would otherwise
        // count as done and the tool would not run.
        set_image_check(argument);
        EXPECT_EQ(write_blocks(payload(1024), 1024), "head check ok .\n");
        auto runs = tool_runs();
        ASSERT_EQ(runs.size(), 1u) << argument;
        ASSERT_EQ(runs[0].size(), 6u) << argument;
        EXPECT_EQ(runs[0][4], argument);
        EXPECT_FALSE(exists("/var/kx-p")) << argument;
    }
}

TEST_F(HeadCheck, RejectedHeadEndsTheRun) {
    set_tool_status(3);
    set_image_check("model");
    EXPECT_EXIT(write_blocks(payload(1024), 512), testing::ExitedWithCode(1), ": format error.\n");
    // Files are shared with the child process that exited, so the parent can see that the rejected
    // head file was removed and that the tool ran once.
    EXPECT_FALSE(exists(image_head_file));
    EXPECT_EQ(tool_runs().size(), 1u);
    set_image_check("model");
    testing::internal::CaptureStdout();
    // Called directly, the check reports a rejection by returning -1 and printing to standard
    // output; it is checked_write that ends the process.
    EXPECT_EQ(image_head_check(payload(1024).data(), 1024), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "head check error.\n");
}

TEST_F(HeadCheck, UnusableArgumentFailsWithoutRunningTheTool) {
    const std::string too_long(128, 'a');
    // Blank, tab, newline, an empty argument and excess length are each refused, with the same
    // message as a rejection by the tool.
    for (const std::string& argument : {std::string("x;touch /var/kx-p"), std::string("a\tb"),
                                        std::string("a\nb"), std::string(""), too_long}) {
        set_image_check(argument.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(image_head_check(payload(1024).data(), 1024), -1) << argument;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "head check error.\n");
    }
    EXPECT_TRUE(tool_runs().empty());
    EXPECT_FALSE(exists("/var/kx-p"));
    // The longest argument that fits the command line still runs.
    std::string longest(127 - (sizeof "upg -v -f /var/image.head.kestrix -c " - 1), 'b');
    // The command prefix has 37 characters, so 127 - 37 = 90 are left for the argument.
    set_image_check(longest.c_str());
    EXPECT_EQ(write_blocks(payload(1024), 1024), "head check ok .\n");
    ASSERT_EQ(tool_runs().size(), 1u);
    EXPECT_EQ(tool_runs()[0][4], longest);
}

TEST_F(HeadCheck, PlantedLinkIsNotFollowed) {
    const char* target = "/var/kx-link-target";
    unlink(target);
    // The link points to a missing file. Opening the head file for creation through the link would
    // create that target.
    ASSERT_EQ(symlink(target, image_head_file), 0);
    set_image_check("model");
    EXPECT_EQ(write_blocks(payload(1024), 1024), "head check ok .\n");
    EXPECT_FALSE(exists(target));
    struct stat st;
    ASSERT_EQ(lstat(image_head_file, &st), 0);
    // The link itself has been replaced by a regular file that its owner alone can read and write.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HeadCheck, HeadFileThatCannotBeCreated) {
    // A directory under the head file's name cannot be opened for writing, nor removed with
    // unlink. This failure returns -1 but prints nothing, unlike a rejection.
    ASSERT_EQ(mkdir(image_head_file, 0700), 0);
    set_image_check("model");
    testing::internal::CaptureStdout();
    EXPECT_EQ(image_head_check(payload(1024).data(), 1024), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(tool_runs().empty());
    set_image_check("model");
    EXPECT_EXIT(write_blocks(payload(1024), 1024), testing::ExitedWithCode(1), ": format error.\n");
    // The unlink in SetUp cannot remove a directory, so one left here would break the tests that
    // follow.
    rmdir(image_head_file);
}
