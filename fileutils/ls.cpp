// ls: lists files and directory contents, unsorted: operands in command-line
// order, directory contents in the order the directory yields them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "fileutils/mode.h"
#include "fileutils/tree_open.h"

namespace {

// ls_flags bits.
enum : uint32_t {
    show_inode = 1u << 0,
    show_blocks = 1u << 1,
    show_mode = 1u << 2,
    show_links = 1u << 3,
    show_owner = 1u << 4,
    show_owner_numeric = 1u << 5,
    show_size = 1u << 7,
    show_date = 1u << 9,
    show_full_date = 1u << 10,
    show_name = 1u << 11,
    show_link_target = 1u << 12,
    headings = 1u << 15,
    dot_files = 1u << 16,
    dot_and_dot_dot = 1u << 17,
    directories_as_files = 1u << 18,
    fill_across = 1u << 20,
    // The two layout bits form one field with four values: neither set means no layout chosen yet,
    // the low bit alone is columns, the high bit alone is long, and both together are one per
    // line. Compare the whole field through layout_bits; testing a single bit would confuse one
    // per line with the other two.
    layout_bit_low = 1u << 21,
    layout_bit_high = 1u << 22,
    change_time = 1u << 23,
    access_time = 1u << 24,
    follow_all_links = 1u << 25,
};
constexpr uint32_t layout_bits = layout_bit_low | layout_bit_high;
constexpr uint32_t layout_columns = layout_bit_low, layout_long = layout_bit_high,
                   layout_one_per_line = layout_bits;
constexpr uint32_t time_bits = change_time | access_time;
// -x starts its layout afresh: it cancels the headings, -a and -d given before
// it in option-string order (-A comes after it).
constexpr uint32_t cleared_by_fill_across =
    headings | dot_files | dot_and_dot_dot | directories_as_files | fill_across;

constexpr char ls_option_string[] = "Cadil1gnsxAkcetuL";

struct option_set {
    uint32_t option;   // the option's bit
    uint32_t flags;    // what it sets
};

// Applied in option-string order, whatever the order on the command line.
constexpr option_set option_sets[] = {
    {option_bit(ls_option_string, 'C'), layout_columns | show_name},
    {option_bit(ls_option_string, 'a'), dot_files | dot_and_dot_dot},
    {option_bit(ls_option_string, 'd'), directories_as_files},
    {option_bit(ls_option_string, 'i'), show_inode},
    {option_bit(ls_option_string, 'l'), layout_long | show_mode | show_links | show_owner |
                                            show_size | show_date | show_name | show_link_target},
    {option_bit(ls_option_string, '1'), layout_one_per_line | show_name},
    {option_bit(ls_option_string, 'n'), show_owner_numeric},
    {option_bit(ls_option_string, 's'), show_blocks},
    {option_bit(ls_option_string, 'x'), fill_across},
    {option_bit(ls_option_string, 'A'), dot_files},
    {option_bit(ls_option_string, 'c'), change_time},
    {option_bit(ls_option_string, 'e'), show_full_date},
    {option_bit(ls_option_string, 'u'), access_time},
    {option_bit(ls_option_string, 'L'), follow_all_links},
};   // -g, -k and -t are accepted and change nothing

// Layout and time selection are groups in which one choice replaces another, so an option clears
// its group before setting its own bits. As the table is walked in its own order, -c with -u
// always shows the access time and -C with -l always gives the long layout.
uint32_t build_flags(uint32_t opts) {
    uint32_t flags = show_name;
    for (const option_set& option : option_sets) {
        if (!(opts & option.option)) continue;
        uint32_t set = option.flags;
        if (set & layout_bits) flags &= ~layout_bits;
        if (set & fill_across) flags &= ~cleared_by_fill_across;
        if (set & time_bits) flags &= ~time_bits;
        flags |= set;
    }
    // Owners and the full date belong to the long layout only, so -n or -e without it has no
    // effect.
    if ((flags & layout_bits) != layout_long) flags &= ~(show_owner | show_owner_numeric | show_full_date);
    // With no layout option, a terminal gets columns, and a pipe or file gets one name per line.
    if (!(flags & layout_bits)) flags |= isatty(1) ? layout_columns : layout_one_per_line;
    return flags;
}

// An entry is one heap block. For directory contents the name is stored right behind the struct;
// for operands it points into argv. Either way the name is never freed by itself, while
// link_target is a separate block that the entry owns.
struct ls_entry {
    ls_entry* next;
    const char* name;    // as shown: the operand, or the name in its directory
    char* link_target;   // read when the entry is listed, if shown at all
    struct stat status;
};

struct listing {
    uint32_t flags;
    // Taken once at the start, so that all entries are judged recent or old against the same
    // moment.
    time_t now;
    bool to_terminal;    // names are made printable
    unsigned width;      // of the screen, for the column layout
};

// Names and link targets as they go to a terminal: no control bytes.
void print_text(const listing& ls, const char* text) {
    // Each replaced byte becomes exactly one '?', so a name takes strlen characters on the screen
    // either way. print_entry and the column layout count on that.
    if (!ls.to_terminal) {
        fputs(text, stdout);
        return;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        putchar(*p >= 0x20 && *p < 0x7f ? *p : '?');
}

// The 24-character time text "Www Mmm dd hh:mm:ss yyyy"; false when the
// time lies beyond what the platform can break down.
bool time_text(time_t t, char text[40]) {
    // Names are cut out three letters at a time: tm_wday 2 starts at offset 6, "Tue".
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm tm;
    if (!localtime_r(&t, &tm)) return false;
    snprintf(text, 40, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days + 3 * tm.tm_wday,
             months + 3 * tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_year + 1900);
    return true;
}

int print_date(const listing& ls, const struct stat& st) {
    // build_flags leaves at most one of the two time bits set; with neither, the modification time
    // is shown.
    time_t t = ls.flags & change_time   ? st.st_ctime
               : ls.flags & access_time ? st.st_atime
                                        : st.st_mtime;
    char text[40];
    bool full = ls.flags & show_full_date;
    // The widths match those of a printed date, trailing blank included: 25 characters for the
    // full form and 13 for the short one.
    if (!time_text(t, text)) {
        // Keep the column: the count of seconds stands in for the date.
        return printf(full ? "%24lld " : "%12lld ", static_cast<long long>(t));
    }
    if (full) return printf("%24.24s ", text);
    // The offsets are fixed by the layout time_text writes. In "Tue Mar  5 14:07:09 2024" offset 4
    // gives "Mar  5", offset 11 gives "14:07" and offset 20 gives "2024".
    int n = printf("%6.6s ", text + 4);
    // Times from the last 182.5 days, or up to 899 seconds ahead of now, show hour and minute;
    // older or later ones show the year, padded to the same width.
    if (t > ls.now - 15768000 && t <= ls.now + 899)
        return n + printf("%5.5s ", text + 11);
    return n + printf(" %4.4s ", text + 20);
}

// One entry's fields; returns the number of characters printed.
int print_entry(const listing& ls, const ls_entry& e) {
    const struct stat& st = e.status;
    uint32_t f = ls.flags;
    int n = 0;
    // This field is 8 characters wide and the blocks field 5; print_ls_entries adds the same
    // figures to its column width, so change them together.
    if (f & show_inode) n += printf("%7llu ", static_cast<unsigned long long>(st.st_ino));
    // st_blocks counts units of 512 bytes on Linux, so half of it is kilobytes.
    if (f & show_blocks) n += printf("%4lld ", static_cast<long long>(st.st_blocks) / 2);
    if (f & show_mode) n += printf("%-10s ", mode_string(st.st_mode));
    if (f & show_links) n += printf("%4lu ", static_cast<unsigned long>(st.st_nlink));
    // Owner and group are printed as numbers with or without -n.
    if (f & (show_owner | show_owner_numeric))
        n += printf("%-8u %-8u", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    if (f & show_size) {
        // Device nodes show major and minor numbers in place of a size, in a field of the same 10
        // characters.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            n += printf("%4u, %3u ", major(st.st_rdev), minor(st.st_rdev));
        else
            n += printf("%9lld ", static_cast<long long>(st.st_size));
    }
    if ((f & show_date) || (f & show_full_date)) n += print_date(ls, st);
    if (f & show_name) {
        print_text(ls, e.name);
        n += static_cast<int>(strlen(e.name));
    }
    // The link target is left out of the returned count. That does no harm, because the count only
    // matters in the column layout, which never goes together with the -l that asks for targets.
    if ((f & show_link_target) && e.link_target) {
        fputs(" -> ", stdout);
        print_text(ls, e.link_target);
    }
    return n;
}

// Prints a linked list whose length must equal count. The list is first copied into a table of
// pointers, because filling columns downwards needs entries by index.
void print_ls_entries(const listing& ls, ls_entry* entries, unsigned count) {
    if (count == 0) return;
    ls_entry** table = static_cast<ls_entry**>(checked_alloc(count * sizeof(ls_entry*)));
    unsigned i = 0;
    size_t longest = 0;
    for (ls_entry* e = entries; e; e = e->next) {
        table[i++] = e;
        size_t len = strlen(e->name);
        if (len > longest) longest = len;
    }
    unsigned columns = 1, rows = count;
    unsigned column_width = 0;
    if ((ls.flags & layout_bits) == layout_columns) {
        // Two blanks separate the columns. With a longest name of 10 the width is 12, an
        // 80-character screen holds 6 columns, and 14 entries need (14 + 5) / 6 = 3 rows.
        column_width = static_cast<unsigned>(longest) + 2;
        if (ls.flags & show_inode) column_width += 8;
        if (ls.flags & show_blocks) column_width += 5;
        columns = ls.width / column_width;
        // A name wider than the screen makes the division give 0; one column is the least that
        // works.
        if (columns < 1) columns = 1;
        rows = (count + columns - 1) / columns;
    }
    for (unsigned r = 0; r < rows; ++r) {
        unsigned position = 0, start = 0;
        for (unsigned c = 0; c < columns; ++c) {
            // Entry 4 of those 14 stands in row 1, column 1 when filling downwards (1 + 1 * 3),
            // and in row 0, column 4 when filling across. Places past the last entry are skipped.
            unsigned index = ls.flags & fill_across ? r * columns + c : r + c * rows;
            if (index >= count) continue;
            if (c > 0) {
                // An entry wider than its column still keeps one blank.
                unsigned target = start + column_width;
                // Padding goes before an entry rather than after the previous one, so lines do not
                // end in blanks. Both numbers are unsigned, hence the comparison before
                // subtracting. A 5-character entry in a 12-wide column is followed by a gap of 7.
                unsigned gap = target > position ? target - position : 1;
                printf("%*s", static_cast<int>(gap), "");
                position += gap;
                start = position;
            }
            position += print_entry(ls, *table[index]);
        }
        putchar('\n');
    }
    free(table);
}

// Examines `name` below `dir_fd` (the directory `dir_path`, null for the
// operands); false, with a warning naming the path, on failure.
bool examine(const listing& ls, int dir_fd, const char* name, const char* dir_path, bool follow,
             ls_entry* e) {
    if (fstatat(dir_fd, name, &e->status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // join_path may change errno, and the warning has to report the fstatat failure.
        int saved = errno;
        char* path = dir_path ? join_path(dir_path, name) : nullptr;
        errno = saved;
        warn_errno("%s", path ? path : name);
        free(path);
        return false;
    }
    // Set for every entry that was examined, since free_entries frees this pointer without knowing
    // whether a target was read.
    e->link_target = nullptr;
    if ((ls.flags & show_link_target) && S_ISLNK(e->status.st_mode))
        e->link_target = read_link_at(dir_fd, name);
    return true;
}

void free_entries(ls_entry* e) {
    while (e) {
        ls_entry* next = e->next;
        free(e->link_target);
        free(e);
        e = next;
    }
}

// Lists one directory's contents; false when it cannot be opened or an
// entry cannot be examined.
bool list_directory(const listing& ls, const char* path) {
    DIR* dir = opendir_or_warn(path);
    if (!dir) return false;
    bool ok = true;
    ls_entry *head = nullptr, **tail = &head;
    unsigned count = 0;
    // Names are examined relative to the open directory, so dir must stay open until the loop is
    // done.
    int fd = dirfd(dir);
    bool follow = ls.flags & follow_all_links;
    while (struct dirent* d = readdir(dir)) {
        const char* name = d->d_name;
        if (name[0] == '.') {
            // -A sets dot_files alone and so still hides "." and ".."; -a sets both flags.
            if (!(ls.flags & dot_files)) continue;
            if (is_dot_entry(name) && !(ls.flags & dot_and_dot_dot)) continue;
        }
        size_t len = strlen(name);
        // The name is copied because readdir may overwrite its record on the next call. Struct and
        // name share one block, so a single free releases both.
        auto* e = static_cast<ls_entry*>(checked_alloc(sizeof(ls_entry) + len + 1));
        char* copy = reinterpret_cast<char*>(e + 1);
        memcpy(copy, name, len + 1);
        e->name = copy;
        e->next = nullptr;
        // The entry is not linked in yet, so it can simply be freed; the rest of the directory is
        // still listed.
        if (!examine(ls, fd, copy, path, follow, e)) {
            free(e);
            ok = false;
            continue;
        }
        *tail = e;
        tail = &e->next;
        ++count;
    }
    // Printing waits until everything has been read, because the column width depends on the
    // longest name.
    print_ls_entries(ls, head, count);
    free_entries(head);
    closedir(dir);
    return ok;
}

}  // namespace

int ls_main(int argc, char** argv) {
    listing ls{};
    ls.now = time(nullptr);
    uint32_t opts = parse_command_options(argv, ls_option_string, nullptr);
    ls.flags = build_flags(opts);
    ls.to_terminal = isatty(1);
    ls.width = 80;
    terminal_size(1, &ls.width, nullptr);

    static char dot[] = ".";
    static char* only_dot[] = {dot, nullptr};
    char** operands = optind < argc ? argv + optind : only_dot;
    // Set after build_flags, so that -x does not cancel it.
    if (argc - optind > 1) ls.flags |= headings;

    int status = 0;
    // An operand that is a link is followed with -L or in the column layout. In the other layouts
    // a link to a directory is listed as the link itself.
    bool follow = (ls.flags & follow_all_links) || (ls.flags & layout_bits) == layout_columns;
    // Operands are sorted into two lists, each kept in command-line order: everything that is not
    // opened is printed first as one block, then the directories follow one by one.
    ls_entry *files = nullptr, **files_tail = &files;
    ls_entry *dirs = nullptr, **dirs_tail = &dirs;
    unsigned file_count = 0;
    for (char** op = operands; *op; ++op) {
        auto* e = static_cast<ls_entry*>(checked_alloc(sizeof(ls_entry)));
        e->name = *op;
        e->next = nullptr;
        if (!examine(ls, AT_FDCWD, *op, nullptr, follow, e)) {
            free(e);
            status = 1;
            continue;
        }
        // With -d a directory joins the files and is shown as a single entry.
        if (S_ISDIR(e->status.st_mode) && !(ls.flags & directories_as_files)) {
            *dirs_tail = e;
            dirs_tail = &e->next;
        } else {
            *files_tail = e;
            files_tail = &e->next;
            ++file_count;
        }
    }
    print_ls_entries(ls, files, file_count);
    // Tracks whether anything came before, so that the blank line separates blocks and never
    // starts the output.
    bool printed = file_count > 0;
    for (ls_entry* d = dirs; d; d = d->next) {
        if (ls.flags & headings) {
            if (printed) putchar('\n');
            printf("%s:\n", d->name);
        }
        printed = true;
        if (!list_directory(ls, d->name)) status = 1;
    }
    free_entries(files);
    free_entries(dirs);
    // A listing lost on a full disk or a closed pipe is no success.
    if (fflush(stdout) != 0) {
        warn_errno("standard output");
        status = 1;
    }
    return status;
}
