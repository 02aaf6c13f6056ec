// Descriptors owned by objects and the clean-up that runs on every exit path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "core/scope_guard.h"
#include "core/unique_fd.h"

namespace {

// Checks that a unique_fd closes its descriptor exactly when ownership ends, and that a
// scope_guard runs its action once unless dismissed. The tests keep the raw number beside the
// owner and ask the kernel about it, since fcntl fails on a closed descriptor. Each such question
// must come before anything else is opened, because the number could be given out again.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhereverItEnds) {
    int raw;
    {
        unique_fd fd(open("/dev/null", O_RDONLY));
        raw = fd.get();
        ASSERT_TRUE(fd);
        unique_fd moved(std::move(fd));
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    // Assignment closes what the target held; reset to the same number keeps it.
    unique_fd a(open("/dev/null", O_RDONLY)), b(open("/dev/null", O_RDONLY));
    int held_by_a = a.get(), held_by_b = b.get();
    a = std::move(b);
    EXPECT_FALSE(is_open(held_by_a));
    EXPECT_EQ(a.get(), held_by_b);
    a.reset(a.get());
    EXPECT_TRUE(is_open(held_by_b));

    // After release the test alone is answerable for the number, so it is handed back below to be
    // closed.
    int released = a.release();
    EXPECT_FALSE(a);
    EXPECT_TRUE(is_open(released));
    a.reset(released);
    a.reset();
    EXPECT_FALSE(is_open(released));
    EXPECT_FALSE(unique_fd());
}

TEST(ScopeGuard, RunsUnlessDismissed) {
    int runs = 0;
    {
        scope_guard guard{[&] { ++runs; }};
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    {
        scope_guard guard{[&] { ++runs; }};
        guard.dismiss();
    }
    EXPECT_EQ(runs, 1);
    auto early_return = [&](bool leave) {
        scope_guard guard{[&] { ++runs; }};
        if (leave) return 1;
        return 2;
    };
    // Both ways out of the lambda run the guard, taking the count from 1 to 3.
    early_return(true);
    early_return(false);
    EXPECT_EQ(runs, 3);
}

}  // namespace
