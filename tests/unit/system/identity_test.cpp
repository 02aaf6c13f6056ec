/*
 * Checks password matching on three levels: comparing two texts, testing a typed text against a
 * stored hash, and checking a whole passwd entry. The entries are filled in by hand, so no account
 * has to exist. Whether the build has crypt decides which of two tests is compiled: one runs a
 * table of known hashes, the other expects the check to end the program.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include "../core/whole_text.h"
#include "core/applets.h"
#include "system/identity.h"

namespace {

TEST(Identity, ConstantTimeComparison) {
    EXPECT_TRUE(texts_match_in_constant_time("", ""));
    EXPECT_TRUE(texts_match_in_constant_time("$1$ab$x", "$1$ab$x"));
    // The texts differ only in the last character, so the comparison has to reach the end.
    EXPECT_FALSE(texts_match_in_constant_time("$1$ab$x", "$1$ab$y"));
    // A text that is merely the beginning of the other must not match, whichever side is shorter.
    EXPECT_FALSE(texts_match_in_constant_time("abc", "abcd"));
    EXPECT_FALSE(texts_match_in_constant_time("abcd", "abc"));
    EXPECT_FALSE(texts_match_in_constant_time("", "a"));
}

// Fields not set here are zero. The entry only borrows hash, so that text must outlive it.
struct passwd entry_with(const char* hash) {
    struct passwd entry{};
    entry.pw_name = const_cast<char*>("kx-no-such-user");
    entry.pw_passwd = const_cast<char*>(hash);
    return entry;
}

TEST(Identity, EmptyPasswordFieldNeedsNoPassword) {
    struct passwd entry = entry_with("");
    // Nothing is typed here, so the empty field alone must decide the result.
    EXPECT_TRUE(check_password(&entry));
}

#if KESTRIX_HAVE_CRYPT
// Hashes made by openssl passwd -1, -5 and -6 with the salt kxsalt12.
TEST(Identity, HashKinds) {
    struct { const char* hash; const char* typed; bool match; } cases[] = {
        {"$1$kxsalt12$g53dAVhFZ.khFSqYu68Cw1", "apple", true},
        {"$1$kxsalt12$g53dAVhFZ.khFSqYu68Cw1", "apples", false},
        {"$5$kxsalt12$YqsaQl4JUL2sBRiVQFEEQzEmBmFUyhQGRQ3jH9XcRg1", "apple", true},
        {"$6$kxsalt12$QWpYr2fKx8heaSWuGRVEuOptHUzbNBV3LFnHvu3FbLxIQeBjFvfUGNTygt6fs/PM6vhYuC8oo"
         "bu144vQq7Jrm.", "apple", true},
        {"$6$kxsalt12$QWpYr2fKx8heaSWuGRVEuOptHUzbNBV3LFnHvu3FbLxIQeBjFvfUGNTygt6fs/PM6vhYuC8oo"
         "bu144vQq7Jrm.", "", false},
        // Locked and disabled entries: the library fails, which never matches,
        // not even a typed text equal to the failure token.
        {"!$6$kxsalt12$QWpYr2fKx8heaSWuGRVEuOptHUzbNBV3LFnHvu3FbLxI", "apple", false},
        {"*", "*", false},
        {"*0", "*0", false},
        {"!!", "!!", false},
    };
    // The typed text comes first and the stored hash second; swapping them would compile just as
    // well.
    for (const auto& c : cases) EXPECT_EQ(hash_matches(c.typed, c.hash), c.match) << c.hash;
}
#else
TEST(Identity, NoPasswordCheckInThisBuild) {
    current_applet = "su";
    struct passwd entry = entry_with("$1$kxsalt12$g53dAVhFZ.khFSqYu68Cw1");
    // The check exits the process, so it runs in a child whose exit code and standard error are
    // compared. current_applet supplies the "su: " prefix.
    EXPECT_EXIT(check_password(&entry), ::testing::ExitedWithCode(1),
                whole("su: password check not supported in this build\n"));
}
#endif

}  // namespace
