// Mount option keywords, type lists and path texts.
#include "system/mount_options.h"

#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/text.h"

namespace {

// Works on the texts mount deals with: comma-separated options and type lists, paths, and the
// files naming known file systems. Option texts are joined by append_mount_options and decoded by
// mount_option_flags, which looks each word up in mount_keywords and gathers the rest as data for
// the file system. canonical_path and fstype_matches serve the matching of table entries, while
// filesystem_type_list supplies the types to try when none is given.
struct mount_keyword {
    // The longest word, "nostrictatime", has 13 letters and just fits with its NUL.
    char name[14];
    bool clears;            // the flags are cleared instead of set
    unsigned long flags;
};

// Compared ignoring case.  The atime words are those "/proc/mounts" lists,
// so that a remount taking its options from there hands none of them to the
// file system as data.
constexpr mount_keyword mount_keywords[] = {
    {"defaults", false, 0},
    {"noauto", false, mount_flag_noauto},
    {"sw", false, mount_flag_swap},
    {"swap", false, mount_flag_swap},
    {"nosuid", false, MS_NOSUID},
    {"suid", true, MS_NOSUID},
    {"dev", true, MS_NODEV},
    {"nodev", false, MS_NODEV},
    {"exec", true, MS_NOEXEC},
    {"noexec", false, MS_NOEXEC},
    {"sync", false, MS_SYNCHRONOUS},
    {"async", true, MS_SYNCHRONOUS},
    {"atime", true, MS_NOATIME},
    {"noatime", false, MS_NOATIME},
    {"diratime", true, MS_NODIRATIME},
    {"nodiratime", false, MS_NODIRATIME},
    {"relatime", false, MS_RELATIME},
    {"norelatime", true, MS_RELATIME},
    {"strictatime", false, MS_STRICTATIME},
    {"nostrictatime", true, MS_STRICTATIME},
    {"lazytime", false, MS_LAZYTIME},
    {"nolazytime", true, MS_LAZYTIME},
    {"loud", true, MS_SILENT},
    {"bind", false, MS_BIND},
    {"move", false, MS_MOVE},
    {"shared", false, MS_SHARED},
    {"slave", false, MS_SLAVE},
    {"private", false, MS_PRIVATE},
    {"unbindable", false, MS_UNBINDABLE},
    {"rshared", false, MS_SHARED | MS_REC},
    {"rslave", false, MS_SLAVE | MS_REC},
    {"rprivate", false, MS_PRIVATE | MS_REC},
    {"runbindable", false, MS_UNBINDABLE | MS_REC},
    {"ro", false, MS_RDONLY},
    {"rw", true, MS_RDONLY},
    {"remount", false, MS_REMOUNT},
};

const mount_keyword* find_keyword(const char* item, size_t length) {
    // item is a slice of a longer text without a NUL of its own. Comparing the lengths first keeps
    // "no" from matching "noauto".
    for (const mount_keyword& keyword : mount_keywords)
        if (strlen(keyword.name) == length && strncasecmp(keyword.name, item, length) == 0)
            return &keyword;
    return nullptr;
}

// Appends length bytes of item to *text (malloc'd or null) after a comma.
void append_item(char** text, const char* item, size_t length) {
    size_t old = *text ? strlen(*text) : 0;
    // The 2 extra bytes are for the comma and the NUL. item must not point into *text, since the
    // block may move before the copy.
    char* grown = static_cast<char*>(checked_realloc(*text, old + length + 2));
    char* at = grown + old;
    if (old) *at++ = ',';
    memcpy(at, item, length);
    at[length] = '\0';
    *text = grown;
}

// Compares whole items and, unlike find_keyword, heeds case: "ro" is not found in "errors=ro" or
// in "RO".
bool holds_item(const char* text, const char* item, size_t length) {
    for (const char* p = text; *p;) {
        size_t n = strcspn(p, ",");
        if (n == length && memcmp(p, item, length) == 0) return true;
        p += n;
        if (*p) ++p;
    }
    return false;
}

}  // namespace

// Takes over text, which must be malloc'd or null; the caller goes on with the returned pointer,
// which replaces it.
char* append_mount_options(char* text, const char* more) {
    if (!more) more = "";
    // With nothing to join to, more is copied as it stands, including repeated or empty items.
    if (!text || !*text) {
        free(text);
        return checked_strdup(more);
    }
    for (const char* p = more; *p;) {
        size_t n = strcspn(p, ",");
        // A word already held is not added again and keeps its earlier place: "ro,nosuid" and
        // "nosuid,rw" give "ro,nosuid,rw".
        if (n && !holds_item(text, p, n)) append_item(&text, p, n);
        p += n;
        if (*p) ++p;
    }
    return text;
}

unsigned long mount_option_flags(const char* text, char** unrecognised_out) {
    // Words apply from left to right, so of "ro,rw" the second wins and MS_RDONLY ends up clear.
    // "noatime,size=4m" gives MS_SILENT and MS_NOATIME, with "size=4m" left over.
    unsigned long flags = MS_SILENT;
    char* unrecognised = nullptr;
    for (const char* p = text ? text : ""; *p;) {
        size_t n = strcspn(p, ",");
        if (n) {
            if (const mount_keyword* keyword = find_keyword(p, n)) {
                if (keyword->clears)
                    flags &= ~keyword->flags;
                else
                    flags |= keyword->flags;
            } else if (unrecognised_out) {
                append_item(&unrecognised, p, n);
            }
        }
        p += n;
        if (*p) ++p;
    }
    // Null when each word was a keyword; otherwise the caller frees it. A caller passing a null
    // unrecognised_out has the unknown words dropped.
    if (unrecognised_out) *unrecognised_out = unrecognised;
    return flags;
}

bool fstype_matches(const char* type, const char* list) {
    if (!list) return true;
    // The prefix negates the whole list, not just its first item: "noext4,vfat" rejects both ext4
    // and vfat.
    bool negated = strncmp(list, "no", 2) == 0;
    if (negated) list += 2;
    if (!type) type = "";
    size_t length = strlen(type);
    bool found = false;
    for (const char* p = list; *p && !found;) {
        size_t n = strcspn(p, ",");
        found = n == length && memcmp(p, type, n) == 0;
        p += n;
        if (*p) ++p;
    }
    return found != negated;
}

namespace {

char* current_directory() {
    size_t size = 192;
    for (;;) {
        char* buffer = static_cast<char*>(checked_alloc(size));
        if (getcwd(buffer, size)) return buffer;
        free(buffer);
        // ERANGE alone means that the buffer was too small, so 192 bytes grow to 256 and so on.
        // Other errors would repeat forever.
        if (errno != ERANGE) {
            warn_errno("getcwd");
            return nullptr;
        }
        size += 64;
    }
}

}  // namespace

// Works on the text alone: symbolic links are not resolved and the path need not exist.
// "/a/./b/../c" gives "/a/c". The caller frees the result, which is null if the current directory
// can't be read.
char* canonical_path(const char* path) {
    char* joined;
    if (path[0] == '/') {
        joined = checked_strdup(path);
    } else {
        char* cwd = current_directory();
        if (!cwd) return nullptr;
        joined = join_path(cwd, path);
        free(cwd);
    }
    // Components are copied down in place, each after its slash: the
    // writing end never passes the reading end.
    char* out = joined;
    for (const char* in = joined; *in;) {
        in += strspn(in, "/");
        size_t n = strcspn(in, "/");
        if (n == 0) break;
        // Drops the last component written along with its slash. At the root there is nothing to
        // drop, so "/../a" gives "/a".
        if (n == 2 && in[0] == '.' && in[1] == '.') {
            while (out > joined && out[-1] != '/') --out;
            if (out > joined) --out;
        } else if (!(n == 1 && in[0] == '.')) {
            *out++ = '/';
            // Source and destination can overlap once something was dropped, which memcpy does not
            // allow.
            memmove(out, in, n);
            out += n;
        }
        in += n;
    }
    // Nothing was left, as with "/a/..", so the result is the root.
    if (out == joined) *out++ = '/';
    *out = '\0';
    return joined;
}

const char* filesystem_list_paths[2] = {"/etc/filesystems", "/proc/filesystems"};

const string_list* filesystem_type_list() {
    static string_list* types;
    static bool built;
    // A flag of its own, not a test of types, so that an empty result is not read again. Types
    // registered with the kernel after the first call are not noticed.
    if (built) return types;
    built = true;
    for (const char* path : filesystem_list_paths) {
        FILE* file = fopen(path, "r");
        if (!file) continue;
        while (char* line = read_stream_line(file)) {
            const char* name = line;
            // "nodev" marks types that need no block device, which are not worth trying on one.
            // The blank after it is required, so a type whose name merely begins with these
            // letters is kept.
            bool nodev = strncmp(line, "nodev", 5) == 0 && (line[5] == ' ' || line[5] == '\t');
            if (!nodev) name = skip_whitespace(line);
            if (nodev || !*name || *name == '#' || *name == '*') {
                free(line);
                continue;
            }
            // name points into line, which is freed next, hence the copy. Types from
            // "/etc/filesystems" come first and are tried first.
            append_to_list(&types, checked_strdup(name));
            free(line);
        }
        fclose(file);
    }
    return types;
}
