// walk_tree: order of actions, skipping, failures and symbolic links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fileutils/tree.h"

namespace {

// Runs walk_tree over a small real tree and checks what its two actions record. walk_tree passes
// the walk_log through as untyped data; each action adds a line of kind, path and depth, and its
// return value steers the walk. The fixture builds the tree in a fresh temporary directory and
// works from inside it, so the paths are short and relative. Where entries of one directory may
// come in either order, lines are searched for with has instead of compared by position.
struct walk_log {
    std::vector<std::string> seen;
    std::string skip;   // directory whose action returns 2
    std::string fail;   // entry whose action returns 0
};

int note_file(const char* path, const struct stat*, void* data, int depth) {
    auto* log = static_cast<walk_log*>(data);
    log->seen.push_back("f " + std::string(path) + " " + std::to_string(depth));
    // The place names the same entry relative to its opened directory.
    struct stat a, b;
    // Neither call follows links, so a symbolic link is compared as itself on both sides.
    EXPECT_EQ(fstatat(walk_position.dir_fd, walk_position.name, &a, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(lstat(path, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    return log->fail == path ? 0 : 1;
}

int note_directory(const char* path, const struct stat*, void* data, int depth) {
    auto* log = static_cast<walk_log*>(data);
    log->seen.push_back("d " + std::string(path) + " " + std::to_string(depth));
    return log->skip == path ? 2 : 1;
}

class WalkTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/kx-walk-XXXXXX";
        root = mkdtemp(pattern);
        // Opened before the chdir: this descriptor is the way back in TearDown.
        chdir_back = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(root.c_str()), 0);
        ASSERT_EQ(mkdir("t", 0755), 0);
        ASSERT_EQ(mkdir("t/s", 0755), 0);
        ASSERT_EQ(mkdir("other", 0755), 0);
        close(creat("t/s/f", 0644));
        close(creat("other/g", 0644));
        // The target is resolved from t, where the link lies, and so names the other directory
        // beside t.
        ASSERT_EQ(symlink("../other", "t/link"), 0);
    }
    void TearDown() override {
        // These paths are relative, so both removals must come before the return to the old
        // directory.
        remove_path("t", remove_recurse | remove_force);
        remove_path("other", remove_recurse | remove_force);
        EXPECT_EQ(fchdir(chdir_back), 0);
        close(chdir_back);
        rmdir(root.c_str());
    }
    std::string root;
    int chdir_back = -1;
};

bool has(const walk_log& log, const std::string& line) {
    for (const auto& s : log.seen)
        if (s == line) return true;
    return false;
}

TEST_F(WalkTree, PreOrderAndPostOrder) {
    walk_log log;
    EXPECT_EQ(walk_tree("t", walk_recurse, note_file, note_directory, &log, 0), 1);
    // The directories t and t/s, the file t/s/f and the link t/link.
    ASSERT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(log.seen.front(), "d t 0");
    EXPECT_TRUE(has(log, "f t/link 1"));   // the link itself, not followed
    EXPECT_TRUE(has(log, "f t/s/f 2"));
    log = {};
    EXPECT_EQ(walk_tree("t", walk_recurse | walk_directory_last, note_file, note_directory, &log, 0), 1);
    EXPECT_EQ(log.seen.back(), "d t 0");
}

TEST_F(WalkTree, SkippedDirectoryCountsAsSuccess) {
    walk_log log;
    log.skip = "t/s";
    EXPECT_EQ(walk_tree("t", walk_recurse, note_file, note_directory, &log, 0), 1);
    // The action has run for the directory itself; only its contents are left out.
    EXPECT_TRUE(has(log, "d t/s 1"));
    EXPECT_FALSE(has(log, "f t/s/f 2"));
}

TEST_F(WalkTree, FailureIsReportedButTheWalkGoesOn) {
    walk_log log;
    log.fail = "t/s/f";
    EXPECT_EQ(walk_tree("t", walk_recurse, note_file, note_directory, &log, 0), 0);
    // The failure turns the result to 0, but an entry outside t/s is still visited.
    EXPECT_TRUE(has(log, "f t/link 1"));
    EXPECT_EQ(walk_tree("t/missing", walk_recurse, note_file, note_directory, &log, 0), 0);
}

TEST_F(WalkTree, FollowingLinks) {
    walk_log log;
    EXPECT_EQ(walk_tree("t", walk_recurse | walk_follow_all, note_file, note_directory, &log, 0), 1);
    EXPECT_TRUE(has(log, "d t/link 1"));
    EXPECT_TRUE(has(log, "f t/link/g 2"));
    // Only the top is followed with walk_follow_top.
    log = {};
    EXPECT_EQ(walk_tree("t/link", walk_recurse | walk_follow_top, note_file, note_directory, &log, 0), 1);
    // Depth counts from the path given, so g is at 1 here and was at 2 when reached from t.
    EXPECT_TRUE(has(log, "f t/link/g 1"));
    log = {};
    // The unfollowed link goes to the file action, so no directory action is needed.
    EXPECT_EQ(walk_tree("t/link", walk_recurse, note_file, nullptr, &log, 0), 1);
    EXPECT_EQ(log.seen, std::vector<std::string>{"f t/link 0"});
}

TEST_F(WalkTree, LoopThroughAFollowedLinkEnds) {
    // From t/s, ".." is t and "../s" is t/s itself, so following either leads back into a
    // directory still being walked.
    ASSERT_EQ(symlink("..", "t/s/up"), 0);
    ASSERT_EQ(symlink("../s", "t/s/again"), 0);
    walk_log log;
    // Without following, the links are plain entries.
    EXPECT_EQ(walk_tree("t", walk_recurse, note_file, note_directory, &log, 0), 1);
    EXPECT_TRUE(has(log, "f t/s/up 2"));
    log = {};
    // A refused loop counts as a failure, hence 0, while the rest of the tree is still walked.
    EXPECT_EQ(walk_tree("t", walk_recurse | walk_follow_all, note_file, note_directory, &log, 0), 0);
    EXPECT_FALSE(has(log, "d t/s/up 2"));
    EXPECT_FALSE(has(log, "d t/s/again 2"));
    EXPECT_TRUE(has(log, "d t/link 1"));   // a link elsewhere is still followed
    // Catches a walk that goes round several times before it stops.
    EXPECT_LT(log.seen.size(), 20u);
}

}  // namespace
