// The current directory as the shell sees it: cd (chdir) and pwd, with the
// logical path that keeps the names the user went through.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "shell/common.h"
#include "shell/errors.h"
#include "shell/exec.h"
#include "shell/heap_text.h"
#include "shell/output.h"
#include "shell/utilities.h"
#include "shell/var.h"

// Keeps two views of the current directory: the logical path, built from the names the user typed,
// and the physical one, read from the system when needed. cd picks a target, change_directory
// performs the chdir, and set_current_directory then updates both views together with PWD and
// OLDPWD. init_current_directory sets the starting state, and pwd prints either view.
char* logical_directory;   // null while unknown

namespace {

char* physical_directory;   // null until asked for

void compute_physical_directory() {
    free(physical_directory);
    // With a null buffer getcwd allocates the text itself, to be released with free(). On failure
    // the pointer is null, which reads as unknown.
    physical_directory = getcwd(nullptr, 0);
}

// -L and -P: each letter that differs from the one before toggles, so the
// last of them wins.
bool scan_physical_option() {
    bool physical = false;
    // Starting from 'L' means a leading -L changes nothing, while -P -P toggles once and stays
    // physical.
    int previous = 'L';
    while (int letter = next_builtin_option("LP")) {
        if (letter != previous) physical = !physical;
        previous = letter;
    }
    return physical;
}

// Names such as ".config" do not match, so they still go through CDPATH.
bool is_dot_form(const char* dir) {
    return strcmp(dir, ".") == 0 || strcmp(dir, "..") == 0 || strncmp(dir, "./", 2) == 0 ||
           strncmp(dir, "../", 3) == 0;
}

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The logical path a cd to target reaches ("." and ".." resolved by name),
// or null when a relative target has no known directory to start from.
// Heap text.
char* build_logical_path(const char* target) {
    bool absolute = target[0] == '/';
    if (!absolute && !logical_directory) return nullptr;
    // The 3 covers the slash after the starting directory, the slash after the last component and
    // the null.
    size_t size = (absolute ? 0 : strlen(logical_directory)) + strlen(target) + 3;
    char* path = static_cast<char*>(malloc(size));
    if (!path) shell_error("memory exhausted");
    size_t length, limit;
    // Exactly two leading slashes are kept, since POSIX lets a system give them a special meaning;
    // three or more collapse to one.
    auto two_slashes = [](const char* p) { return p[0] == '/' && p[1] == '/' && p[2] != '/'; };
    if (absolute) {
        bool doubled = two_slashes(target);
        strcpy(path, doubled ? "//" : "/");
        // limit is the length of the root, and ".." never cuts below it.
        length = limit = doubled ? 2 : 1;
    } else {
        strcpy(path, logical_directory);
        length = strlen(path);
        if (length == 0 || path[length - 1] != '/') path[length++] = '/';
        path[length] = '\0';
        limit = two_slashes(path) ? 2 : 1;
    }
    // Between components path ends in a slash. From /usr/lib with target ../bin: "/usr/lib/" is
    // cut back to "/usr/", then "bin/" is added, and the final slash is removed below, leaving
    // /usr/bin.
    for (const char* p = target; *p;) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        size_t part = static_cast<size_t>(end - p);
        if (part == 0 || (part == 1 && p[0] == '.')) {
            // nothing
        } else if (part == 2 && p[0] == '.' && p[1] == '.') {
            if (length > limit) {
                --length;   // the slash after the last component
                while (length > limit && path[length - 1] != '/') --length;
            }
        } else {
            memcpy(path + length, p, part);
            length += part;
            path[length++] = '/';
        }
        path[length] = '\0';
        p = end;
    }
    // The root keeps its slash, because length equals limit there.
    if (length > limit && path[length - 1] == '/') path[--length] = '\0';
    return path;
}

// Interrupts stay off from the chdir until the new path is recorded, so an interrupt cannot leave
// the two out of step. A null logical path, from -P or an unknown starting directory, means that
// dir is used directly and the path is read back from the system.
void change_directory(const char* dir, const char* operand, bool physical) {
    interrupts_off();
    char* logical = physical ? nullptr : build_logical_path(dir);
    heap_text_guard guard(logical);
    int result = chdir(logical ? logical : dir);
    if (result == 0) {
        set_current_directory(logical, true);
        // Relative PATH elements name different directories after the move, so remembered command
        // locations may no longer hold.
        mark_commands_for_rehash();
    }
    interrupts_on();
    // Reports the operand as the user gave it, not the candidate built from CDPATH.
    if (result != 0) shell_error("can't cd to %s", operand);
}

}  // namespace

void set_current_directory(const char* logical_path, bool remember_old) {
    // Must come first, while logical_directory still holds the directory being left.
    if (remember_old) set_variable("OLDPWD", logical_directory ? logical_directory : "", var_export);
    interrupts_off();
    free(physical_directory);
    physical_directory = nullptr;
    // A null path means the logical name is taken from the physical one. An unchanged name keeps
    // the logical text and only refreshes the physical path.
    if (!logical_path || (logical_directory && strcmp(logical_path, logical_directory) == 0)) {
        compute_physical_directory();
        if (!logical_path) {
            free(logical_directory);
            // A separate copy, because the two pointers are freed independently.
            logical_directory = physical_directory ? heap_text_copy(physical_directory) : nullptr;
        }
    } else {
        char* copy = heap_text_copy(logical_path);
        free(logical_directory);
        logical_directory = copy;
    }
    interrupts_on();
    set_variable("PWD", logical_directory ? logical_directory : "", var_export);
}

// An inherited PWD is kept only if it is absolute and has the same device and inode as ".", which
// preserves a path through symbolic links. Otherwise the system's path is used.
void init_current_directory() {
    const char* pwd = variable_value("PWD");
    struct stat here, there;
    bool usable = pwd && pwd[0] == '/' && stat(".", &here) == 0 && stat(pwd, &there) == 0 &&
                  here.st_dev == there.st_dev && here.st_ino == there.st_ino;
    set_current_directory(usable ? pwd : nullptr, false);
}

void free_directory_state() {
    free(logical_directory);
    free(physical_directory);
    logical_directory = physical_directory = nullptr;
}

// Chooses the target in order: HOME without an operand, OLDPWD for "-", otherwise the operand,
// which is tried against CDPATH unless it is absolute or starts with a dot component. The new
// directory is printed after "cd -" or when a non-empty CDPATH element supplied it.
int cd_builtin(int, char**) {
    bool physical = scan_physical_option();
    const char* operand = *builtin_arguments;
    bool print = false;
    if (!operand) {
        operand = builtin_variable_value("HOME");
    } else if (strcmp(operand, "-") == 0) {
        operand = variable_value("OLDPWD");
        print = true;
    }
    if (!operand) operand = "";
    const char* dir = operand;
    if (dir[0] != '/' && !is_dot_form(dir)) {
        // An empty operand, or an unset HOME, stands for the current directory.
        if (!*dir) dir = ".";
        if (const char* cdpath = builtin_variable_value("CDPATH")) {
            for (const char* cursor = cdpath; cursor;) {
                // Read before next_path_candidate moves the cursor. With CDPATH=:/src, "cd app"
                // prints nothing if app is found through the empty first element, but prints the
                // path if /src/app is used.
                bool empty_element = *cursor == ':' || *cursor == '\0';
                char* candidate = next_path_candidate(&cursor, dir);
                if (!is_directory(candidate)) continue;
                if (!empty_element) print = true;
                change_directory(candidate, operand, physical);
                if (print) out_format("%s\n", logical_directory ? logical_directory : "");
                return 0;
            }
            shell_error("can't cd to %s", operand);
        }
    }
    change_directory(dir, operand, physical);
    if (print) out_format("%s\n", logical_directory ? logical_directory : "");
    return 0;
}

int pwd_builtin(int, char**) {
    if (scan_physical_option()) {
        // The physical path is computed on first use and kept until set_current_directory discards
        // it.
        if (!physical_directory) compute_physical_directory();
        out_format("%s\n", physical_directory ? physical_directory : "");
    } else {
        out_format("%s\n", logical_directory ? logical_directory : "");
    }
    return 0;
}
