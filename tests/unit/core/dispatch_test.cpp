// The applet table as the dispatcher sees it.
#include <gtest/gtest.h>

#include <cstring>

#include "core/applets.h"

TEST(AppletTable, LookupFindsEveryRowAndNothingElse) {
    for (int i = 0; i < applet_count; ++i) EXPECT_EQ(lookup_applet(applet_table[i].name), i);
    for (const char* absent : {"", "kestrix", "LS", "ls ", "[[[", "zzz", "a"})
        EXPECT_EQ(lookup_applet(absent), -1) << absent;
}

// Every name of the table runs a routine of its own kind: none is left out
// of the build, and names that share a routine are the ones meant to.
TEST(AppletTable, EveryRowHasItsRoutine) {
    for (const applet_entry& row : applet_table) EXPECT_NE(row.entry, nullptr) << row.name;
    auto entry_of = [](const char* name) { return applet_table[lookup_applet(name)].entry; };
    EXPECT_EQ(entry_of("sh"), entry_of("ash"));
    EXPECT_EQ(entry_of("init"), entry_of("linuxrc"));
    EXPECT_EQ(entry_of("ftpget"), entry_of("ftpput"));
    EXPECT_EQ(entry_of("halt"), entry_of("reboot"));
    EXPECT_EQ(entry_of("test"), entry_of("["));
    EXPECT_NE(entry_of("sh"), entry_of("init"));
}

TEST(AppletTable, InstallDirectoriesAndPrivileges) {
    EXPECT_STREQ(install_directories[applet_table[lookup_applet("linuxrc")].install_directory], "");
    EXPECT_STREQ(install_directories[applet_table[lookup_applet("[")].install_directory], "/usr/bin");
    EXPECT_EQ(applet_table[lookup_applet("ping")].privilege, privilege_mode::keep);
    EXPECT_EQ(applet_table[lookup_applet("traceroute")].privilege, privilege_mode::keep);
    EXPECT_EQ(applet_table[lookup_applet("su")].privilege, privilege_mode::require_root);
    int kept = 0;
    for (const applet_entry& a : applet_table) kept += a.privilege != privilege_mode::drop;
    EXPECT_EQ(kept, 3);
}
