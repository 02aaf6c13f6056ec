// The applet table, the dispatcher, the listing, --install and --help.
#include "core/applets.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/bunzip2.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/usage_block.h"

// Expands the rows of core/applets.def into a table, checks them at compile time, and turns a
// command name into a running applet. multi_call_dispatch looks the name up by binary search and
// start_applet runs the row's entry and exits; a name starting with "kestrix" instead handles its
// own options or shifts to the next argument and tries again. A row's index also finds its text in
// the unpacked usage block, so both must keep the same order. saved_real_uid must be set before
// dispatch, since its initial zero reads as root.
const applet_entry applet_table[applet_count] = {
#define APPLET(name, entry, dir, priv, usage) {name, entry, dir, privilege_mode::priv},
#include "core/applets.def"
#undef APPLET
};

const char* const install_directories[5] = {"", "/bin", "/sbin", "/usr/bin", "/usr/sbin"};

namespace {

// The names are expanded again because applet_table is not constexpr, so the static_asserts could
// not read it.
constexpr const char* table_names[] = {
#define APPLET(name, entry, dir, priv, usage) name,
#include "core/applets.def"
#undef APPLET
};

// Compares bytes as unsigned, the order strcmp uses, so the compile-time check agrees with
// lookup_applet's search.
constexpr int byte_compare(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

constexpr bool names_sorted() {
    for (int i = 1; i < applet_count; ++i)
        if (byte_compare(table_names[i - 1], table_names[i]) >= 0) return false;
    return true;
}

constexpr bool rows_valid() {
    constexpr struct { uint8_t dir; privilege_mode priv; } rows[] = {
#define APPLET(name, entry, dir, priv, usage) {dir, privilege_mode::priv},
#include "core/applets.def"
#undef APPLET
    };
    for (const auto& row : rows)
        if (row.dir > 4 || row.priv > privilege_mode::require_root) return false;
    return true;
}

// This array takes its size from the rows, while applet_table would silently pad missing rows with
// null names that strcmp cannot take.
static_assert(sizeof(table_names) / sizeof(table_names[0]) == applet_count,
              "the applet table holds 45 rows");
static_assert(names_sorted(), "applet names must be sorted in byte order, without repeats");
static_assert(rows_valid(), "install directory or privilege out of range");

constexpr const char multi_call_name[] = "kestrix";

}  // namespace

const char* current_applet = multi_call_name;
uid_t saved_real_uid;

// With 45 rows the first probe is row 22; a smaller name leaves rows 0 to 21 and probes row 10
// next. Returns -1 when the range is empty.
int lookup_applet(const char* name) {
    int low = 0, high = applet_count - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int cmp = strcmp(name, applet_table[mid].name);
        if (cmp == 0) return mid;
        if (cmp < 0) high = mid - 1;
        else low = mid + 1;
    }
    return -1;
}

// The caller frees the result, which is null on failure.
char* unpack_usage_texts() {
    bzip2_state* state;
    if (bunzip2_open(&state, -1, usage_text_block, usage_block_size) != 0) return nullptr;
    char* texts = static_cast<char*>(checked_alloc(usage_text_size));
    int got = bunzip2_read(state, texts, static_cast<int>(usage_text_size));
    bunzip2_close(state);
    // A short result would leave the end of the buffer unset, and print_usage_and_fail walks it by
    // terminators.
    if (got != static_cast<int>(usage_text_size)) {
        free(texts);
        return nullptr;
    }
    return texts;
}

void print_usage_and_fail() {
    char* texts = unpack_usage_texts();
    int index = lookup_applet(current_applet);
    if (texts && index >= 0) {
        const char* text = texts;
        // Each step passes one text and its terminator, so index 2 skips two strings.
        for (int i = 0; i < index; ++i) text += strlen(text) + 1;
        char* out = text[0] == '\b'
                        ? checked_format("%s multi-call binary\n\nNo help available.\n\n", banner)
                        : checked_format("%s multi-call binary\n\nUsage: %s %s\n\n", banner,
                                         current_applet, text);
        // write_all bypasses stdio, so buffered output goes first to keep its place.
        fflush(stdout);
        write_all(2, out, strlen(out));
        free(out);
    }
    free(texts);
    fail_exit();
}

namespace {

void drop_privileges(const applet_entry& applet) {
    switch (applet.privilege) {
    case privilege_mode::require_root:
        if (geteuid() != 0) fatal_message("must be suid to work properly");
        break;
    case privilege_mode::drop:
        // The group changes first: once root is given up, the process may no longer be allowed to
        // change it.
        checked_setgid(getgid());
        checked_setuid(saved_real_uid);
        break;
    case privilege_mode::keep:
        break;
    }
}

void print_listing() {
    printf("%s multi-call binary\n", banner);
    fputs("Copyright of the applets is held by their authors; kestrix comes with\n"
          "no warranty.  Every applet reports its own usage with --help.\n\n",
          stdout);
    fputs("Usage: kestrix [function] [arguments]...\n   or: function [arguments]...\n\n"
          "\tKestrix is a multi-call binary that combines many common Unix\n"
          "\tutilities into a single executable.  Most people will create a\n"
          "\tlink to kestrix for each function they wish to use and Kestrix\n"
          "\twill act like whatever it was invoked as!\n\nCurrently defined functions:\n",
          stdout);
    size_t column = 0;
    for (const applet_entry& applet : applet_table) {
        const char* separator = column == 0 ? "\t" : ", ";
        // Tested before a name is added, so lines may run past 53: from column 52, ", tar" reaches
        // 57 and the next name wraps.
        if (column >= 53) {
            fputs(",\n", stdout);
            column = 0;
            separator = "\t";
        }
        fputs(separator, stdout);
        fputs(applet.name, stdout);
        column += strlen(separator) + strlen(applet.name);
    }
    fputs("\n\n", stdout);
    flush_stdout_and_exit(0);
}

[[noreturn]] void install_links(char** argv) {
    // Links land in /bin, /sbin, ... : only the real root may ask for that,
    // even when the executable carries the set-user-id bit.
    if (saved_real_uid != 0) fatal_message("--install must be run by root");
    const char* target = "/bin/kestrix";
    struct stat st;
    char* link_target = nullptr;
    if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) link_target = read_link_alloc(target);
    if (link_target) target = link_target;
    bool symbolic = argv[2] && strcmp(argv[2], "-s") == 0;
    for (const applet_entry& applet : applet_table) {
        char* path = join_path(install_directories[applet.install_directory], applet.name);
        int rc = symbolic ? symlink(target, path) : link(target, path);
        // Existing files are left alone silently; other failures are warned about and the loop
        // goes on.
        if (rc != 0 && errno != EEXIST) warn_errno("%s", path);
        free(path);
    }
    flush_stdout_and_exit(0);
}

// The last path component, with a path that is exactly "/" kept as "/".
const char* applet_name_of(const char* path) { return path_last_component(path); }

}  // namespace

void start_applet(int index, char** argv) {
    const applet_entry& applet = applet_table[index];
    int argc = 0;
    while (argv[argc]) ++argc;
    exit_code_on_failure = 1;
    current_applet = applet.name;
    // getopt scanning starts again at the first argument.
    optind = 1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) print_usage_and_fail();
    if (saved_real_uid != 0) drop_privileges(applet);
    exit(applet.entry(argc, argv));
}

// Returns only when the name is neither an applet nor starts with "kestrix"; current_applet then
// holds the last name tried.
void multi_call_dispatch(const char* name, char** argv) {
    for (;;) {
        int index = lookup_applet(name);
        if (index >= 0) start_applet(index, argv);
        if (strncmp(name, multi_call_name, 7) != 0) return;
        // print_listing exits, so argv[1] is not null below.
        if (!argv[1]) print_listing();
        if (strcmp(argv[1], "--install") == 0) install_links(argv);
        if (strcmp(argv[1], "--help") == 0) {
            if (!argv[2]) print_listing();
            // "kestrix --help tar" becomes "tar --help", with argc 2, which start_applet answers
            // with the usage text.
            argv[0] = argv[2];
            argv[2] = nullptr;
        } else {
            ++argv;
        }
        current_applet = applet_name_of(argv[0]);
        name = current_applet;
    }
}
