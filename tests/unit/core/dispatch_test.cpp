// The applet table as the dispatcher sees it.
#include <gtest/gtest.h>

#include <cstring>

#include "core/applets.h"

TEST(AppletTable, LookupFindsEveryRowAndNothingElse) {
    for (int i = 0; i < applet_count; ++i) EXPECT_EQ(lookup_applet(applet_table[i].name), i);
    for (const char* absent : {"", "kestrix", "LS", "ls ", "[[[", "zzz", "a"})
        EXPECT_EQ(lookup_applet(absent), -1) << absent;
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
