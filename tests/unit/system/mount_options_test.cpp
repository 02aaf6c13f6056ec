/*
 * Checks option strings, type lists, path clean-up and mount table reading, mostly through tables
 * of inputs and wanted results. Heap strings returned by the tested functions pass through take(),
 * which copies and frees them. Two tests depend on process-wide state: one changes the working
 * directory and must come back, the other points filesystem_list_paths at temporary files before
 * it asks for the list. The mount table test reads a memory stream and reuses one mount_entry for
 * successive records.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/mount_options.h"
#include "system/mount_table.h"

namespace {

// Takes ownership of text. Null turns into "(null)", so a table row can tell a missing result from
// an empty string; free accepts null as well.
std::string take(char* text) {
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

// In the third row the empty items are dropped, "ro" is appended, "exec" is found already present
// and "size=1m" is appended. An item with the same key but another value is a different item, so
// both sizes stay.
TEST(MountOptions, AppendSkipsItemsAlreadyThere) {
    struct { const char* text; const char* more; const char* want; } cases[] = {
        {nullptr, "ro,,exec", "ro,,exec"},          // an empty text takes more as it is
        {"", "ro", "ro"},
        {"rw,exec", ",,ro,,exec,size=1m", "rw,exec,ro,size=1m"},
        {"size=1m", "size=2m", "size=1m,size=2m"},  // items compare whole
        {"ro", "", "ro"},
    };
    // strdup cannot take null, so the null row is passed on as null, and the failure message
    // prints a word in its place.
    for (const auto& c : cases)
        EXPECT_EQ(take(append_mount_options(c.text ? strdup(c.text) : nullptr, c.more)), c.want)
            << (c.text ? c.text : "null") << " + " << c.more;
}

// MS_SILENT is set from the start and "loud" clears it. Words that are no keywords are collected
// as data in their order: "size=1m,bind,mode=755" gives MS_BIND and leaves "size=1m,mode=755".
// "rbind" is no keyword here and ends up as data, while "rshared" sets MS_SHARED with MS_REC. With
// no such words the data is null, not empty.
TEST(MountOptions, KeywordsSetAndClearFlagsIgnoringCase) {
    struct { const char* text; unsigned long want; const char* data; } cases[] = {
        {"", MS_SILENT, "(null)"},
        {"defaults", MS_SILENT, "(null)"},
        {"RO,NoSuid,nodev", MS_SILENT | MS_RDONLY | MS_NOSUID | MS_NODEV, "(null)"},
        {"ro,rw", MS_SILENT, "(null)"},                       // the later word wins
        {"noexec,exec,sync", MS_SILENT | MS_SYNCHRONOUS, "(null)"},
        {"loud", 0, "(null)"},
        {"rbind", MS_SILENT, "rbind"},
        {"rshared", MS_SILENT | MS_SHARED | MS_REC, "(null)"},
        {"runbindable", MS_SILENT | MS_UNBINDABLE | MS_REC, "(null)"},
        {"size=1m,bind,mode=755", MS_SILENT | MS_BIND, "size=1m,mode=755"},
        {"noauto,sw", MS_SILENT | mount_flag_noauto | mount_flag_swap, "(null)"},
        // Words "/proc/mounts" lists are no file-system data.
        {"rw,relatime,lazytime,inode64",
         MS_SILENT | MS_RELATIME | MS_LAZYTIME, "inode64"},
        {"relatime,norelatime,strictatime,nostrictatime,nolazytime", MS_SILENT, "(null)"},
        {"remount,move,,", MS_SILENT | MS_REMOUNT | MS_MOVE, "(null)"},
    };
    for (const auto& c : cases) {
        // The pointer starts with a bad non-null value, so a call that failed to set it, even to
        // null, could not pass unnoticed.
        char* data = reinterpret_cast<char*>(1);
        EXPECT_EQ(mount_option_flags(c.text, &data), c.want) << c.text;
        EXPECT_EQ(take(data), c.data) << c.text;
    }
    // A caller may pass no data pointer; "x=1" is then dropped and the flags are still returned.
    EXPECT_EQ(mount_option_flags("ro,x=1", nullptr), MS_SILENT | MS_RDONLY);
}

// A null list matches the type given, and items compare whole, so "tmp" and "tmpfs" do not match
// either way. A leading "no" inverts the entire list: "nonfs,proc" excludes both nfs and proc, so
// tmpfs matches and proc does not.
TEST(MountOptions, TypeLists) {
    struct { const char* type; const char* list; bool want; } cases[] = {
        {"nfs", nullptr, true},       {"tmpfs", "tmpfs", true},  {"tmpfs", "proc,tmpfs", true},
        {"tmp", "tmpfs", false},      {"tmpfs", "tmp", false},   {"nfs", "nonfs", false},
        {"tmpfs", "nonfs,proc", true}, {"proc", "nonfs,proc", false}, {"", "tmpfs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fstype_matches(c.type, c.list), c.want) << c.type << " in " << c.list;
}

// A ".." drops the component before it and has no effect at the root: "/a/b/../../.." goes from
// /a/b to /a, to / and stays there. Names that merely begin with dots, such as "..a", are ordinary
// components.
TEST(MountOptions, CanonicalPathResolvesDotsAsText) {
    struct { const char* path; const char* want; } cases[] = {
        {"/", "/"},           {"/a", "/a"},            {"//a//b/", "/a/b"},
        {"/a/./b/.", "/a/b"}, {"/abc/d", "/abc/d"},
        {"/a/b/../c", "/a/c"}, {"/../../x", "/x"},      {"/a/..", "/"},
        {"/a/b/../../..", "/"}, {"/..a/.b/", "/..a/.b"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(canonical_path(c.path)), c.want) << c.path;
}

TEST(MountOptions, CanonicalPathOfRelativeNamesAndDeepDirectories) {
    // The working directory belongs to the whole process, so it is kept for the return at the end.
    char* saved = getcwd(nullptr, 0);
    char base[] = "/tmp/kx-canon-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    // Deeper than the first getcwd buffer: the directory text must grow.
    std::string deep = base;
    ASSERT_EQ(chdir(base), 0);
    // Twelve components of 40 letters plus a slash add 492 characters to the base path.
    for (int i = 0; i < 12; ++i) {
        std::string part(40, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(part.c_str(), 0700), 0);
        ASSERT_EQ(chdir(part.c_str()), 0);
        deep += "/" + part;
    }
    // Neither x nor y exists; "x/.." cancels out without a look at the file system.
    EXPECT_EQ(take(canonical_path("x/../y/")), deep + "/y");
    EXPECT_EQ(take(canonical_path(".")), deep);
    EXPECT_EQ(take(canonical_path("name")), deep + "/name");
    // The process has to leave the tree before it is deleted, or later tests would run in a
    // directory that is gone.
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    std::string cleanup = "rm -rf " + std::string(base);
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

TEST(MountOptions, TypeListSkipsNodevCommentsAndBlankLines) {
    char etc[] = "/tmp/kx-fs-XXXXXX";
    char proc[] = "/tmp/kx-pfs-XXXXXX";
    int a = mkstemp(etc), b = mkstemp(proc);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The comment, the empty line and the "*" line yield no entry, and blanks before a name are
    // stripped.
    const char etc_text[] = "ext2\n# note\n\n*\n  vfat\n";
    // "nodev" excludes a line only as a whole word, so the type "nodevfs" stays in the list.
    const char proc_text[] = "nodev\tsysfs\n\text4\nnodev tmpfs\nnodevfs\n";
    ASSERT_EQ(write(a, etc_text, sizeof etc_text - 1), ssize_t(sizeof etc_text - 1));
    ASSERT_EQ(write(b, proc_text, sizeof proc_text - 1), ssize_t(sizeof proc_text - 1));
    close(a);
    close(b);
    // Both slots must be set before the list is built; entries of the first file come ahead of
    // those of the second.
    filesystem_list_paths[0] = etc;
    filesystem_list_paths[1] = proc;
    std::string seen;
    for (const string_list* t = filesystem_type_list(); t; t = t->next)
        seen += t->text + std::string("|");
    EXPECT_EQ(seen, "ext2|vfat|ext4|nodevfs|");
    unlink(etc);
    unlink(proc);
}

TEST(MountTable, FieldsOfAnyLengthWithEscapes) {
    // The directory is 5005 characters long, so a reader with a small fixed line buffer would cut
    // or split it.
    std::string long_dir = "/mnt/" + std::string(5000, 'd');
    std::string text = "# comment\n\n   \n"
                       "/dev/sda1 /mnt/my\\040disk ext2 rw,noatime 0 0\n"
                       "\tnone " + long_dir + " tmpfs\n"
                       "a\\134b\\\\c\\011d /x\\012y\\04z\n"
                       "lonely\n";
    // The stream reads straight from the string's buffer, so text must stay alive and unchanged
    // until fclose.
    FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_TRUE(f);
    mount_entry e{};
    ASSERT_TRUE(read_mount_entry(f, &e));
    EXPECT_STREQ(e.device, "/dev/sda1");
    EXPECT_STREQ(e.directory, "/mnt/my disk");
    EXPECT_STREQ(e.type, "ext2");
    EXPECT_STREQ(e.options, "rw,noatime");
    ASSERT_TRUE(read_mount_entry(f, &e));
    EXPECT_EQ(std::string(e.directory), long_dir);
    EXPECT_STREQ(e.type, "tmpfs");
    // A field absent from the record is an empty string and not null, and nothing of the previous
    // record's "rw,noatime" is left.
    EXPECT_STREQ(e.options, "");
    ASSERT_TRUE(read_mount_entry(f, &e));
    // The octal escapes \134 and \011 become a backslash and a tab, and a doubled backslash
    // becomes one.
    EXPECT_STREQ(e.device, "a\\b\\c\td");
    EXPECT_STREQ(e.directory, "/x\ny\\04z");   // an incomplete escape stays as it is
    ASSERT_TRUE(read_mount_entry(f, &e));
    EXPECT_STREQ(e.device, "lonely");
    EXPECT_STREQ(e.directory, "");
    EXPECT_FALSE(read_mount_entry(f, &e));
    EXPECT_EQ(e.line, nullptr);
    fclose(f);
}

}  // namespace
