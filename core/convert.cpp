// Conversions and small routines shared by the applets.
#include "core/convert.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/applets.h"
#include "core/messages.h"

// ---- numbers --------------------------------------------------------------

namespace {

// The cast matters where char is signed: isalnum is undefined for negative values other than EOF.
bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

// The common checked parser; a value above `width_max` counts as overflow
// ("invalid number"), one outside min..max as out of range.
unsigned long long parse_bounded(const char* text, int base, unsigned long long min,
                                 unsigned long long max, unsigned long long width_max) {
    // A successful parse leaves the caller's errno as it was; it is put back just before the
    // return.
    int saved_errno = errno;
    unsigned char first = static_cast<unsigned char>(text[0]);
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest unsigned
    // value, so these starts are refused beforehand.
    if (first == '-' || first == '+' || isspace(first) || first == '\0')
        fatal_message("invalid number '%s'", text);
    char* end;
    errno = 0;
    unsigned long long value = strtoull(text, &end, base);
    // The whole text must be used up: "12x" stops at the x and is invalid. With a width_max of
    // 4294967295, "4294967296" also ends here and not in the range message.
    if (errno != 0 || end == text || *end != '\0' || value > width_max)
        fatal_message("invalid number '%s'", text);
    // For parse_u16, "70000" passes the width test but exceeds 65535, so the message says it is
    // not in the 0..65535 range.
    if (value < min || value > max)
        fatal_message("number %s is not in %llu..%llu range", text, min, max);
    errno = saved_errno;
    return value;
}

// Runs the platform's conversion and applies the common checks; the
// result is all ones with ERANGE on any failure.
template <typename Convert>
unsigned long long checked_conversion(const char* text, char** end_out, bool allow_minus,
                                      Convert convert, unsigned long long& all_ones) {
    char* end = const_cast<char*>(text);
    // Set before any test, so that a refused first character leaves the caller's end pointer at
    // the start of the text.
    if (end_out) *end_out = end;
    if (!is_alnum(text[0]) && !(allow_minus && text[0] == '-')) {
        errno = ERANGE;
        return all_ones;
    }
    // strtoull and strtoll set errno only on failure, so an old value has to be cleared. Callers
    // such as id_from_text also take zero as the sign of success.
    errno = 0;
    bool out_of_width = false;
    unsigned long long value = convert(text, &end, out_of_width);
    if (end_out) *end_out = end;
    // The end == text test comes before end[-1], which keeps that access inside the text. A letter
    // or digit straight after the number makes it a failure: "12ab" in base 10 gives all ones with
    // ERANGE.
    if (errno != 0 || out_of_width || end == text || end[-1] == '-' || is_alnum(*end)) {
        errno = ERANGE;
        return all_ones;
    }
    // Other text after the number still delivers the value: "12:34" returns 12 with EINVAL, and
    // the end pointer stands on the colon.
    if (*end != '\0') errno = EINVAL;
    return value;
}

}  // namespace

uint32_t parse_decimal_range(const char* text, uint32_t min, uint32_t max) {
    return static_cast<uint32_t>(parse_bounded(text, 10, min, max, UINT32_MAX));
}

uint32_t parse_unsigned(const char* text) { return parse_decimal_range(text, 0, UINT32_MAX); }

uint16_t parse_u16(const char* text) {
    return static_cast<uint16_t>(parse_decimal_range(text, 0, UINT16_MAX));
}

int parse_nonneg_int(const char* text) {
    // The upper bound of 2147483647 keeps the cast to int from giving a negative number.
    return static_cast<int>(parse_decimal_range(text, 0, INT32_MAX));
}

uint32_t text_to_unsigned(const char* text, char** end_out, int base) {
    unsigned long long all_ones = UINT32_MAX;
    return static_cast<uint32_t>(checked_conversion(
        text, end_out, false,
        [base](const char* t, char** e, bool& wide) {
            unsigned long long v = strtoull(t, e, base);
            // unsigned long long is wider than 32 bits, so strtoull accepts 4294967296 without
            // complaint; this flag turns it into a failure.
            wide = v > UINT32_MAX;
            return v;
        },
        all_ones));
}

int32_t text_to_signed(const char* text, char** end_out, int base) {
    // Cut to 32 bits, all ones reads as -1. The text "-1" gives the same result, so only errno
    // tells a failure from a real -1.
    unsigned long long all_ones = static_cast<unsigned long long>(-1LL);
    return static_cast<int32_t>(checked_conversion(
        text, end_out, true,
        [base](const char* t, char** e, bool& wide) {
            long long v = strtoll(t, e, base);
            // The range is tested while the value is still signed. The unsigned form returned next
            // only carries the bits, and the final cast recovers the negative number.
            wide = v < INT32_MIN || v > INT32_MAX;
            return static_cast<unsigned long long>(v);
        },
        all_ones));
}

// ---- users and groups -----------------------------------------------------

uid_t user_id_by_name(const char* name) {
    struct passwd* pw = getpwnam(name);
    if (!pw) fatal_message("unknown user name: %s", name);
    return pw->pw_uid;
}

gid_t group_id_by_name(const char* name) {
    struct group* gr = getgrnam(name);
    if (!gr) fatal_message("unknown group name: %s", name);
    return gr->gr_gid;
}

// A number wins over a name: "1000" is returned as 1000 with no lookup. For "www" the conversion
// fails and name_lookup decides; "12:3" goes there too, since EINVAL also counts as failure. The
// two lookups in this file end the run on an unknown name.
uint32_t id_from_text(const char* text, uid_t (*name_lookup)(const char*)) {
    uint32_t id = text_to_unsigned(text, nullptr, 10);
    if (errno == 0) return id;
    return name_lookup(text);
}

namespace {

// Names seen so far, each looked up in the database once per process.
struct cached_name {
    cached_name* next;
    uint32_t id;
    // Room for 11 characters and the terminator, which also fits the longest id, 4294967295, with
    // its ten digits.
    char text[12];
};

// Searches the list by id and appends a new entry on a miss. Entries stay allocated, so the
// returned text remains valid for the life of the process and must not be freed by callers.
const char* cached_name_of(cached_name** list, uint32_t id, const char* (*lookup)(uint32_t)) {
    cached_name** tail = list;
    for (cached_name* c = *list; c; c = c->next) {
        if (c->id == id) return c->text;
        // After the loop, tail points at the null link where the new entry belongs, or at the list
        // head if the list is empty.
        tail = &c->next;
    }
    auto* entry = static_cast<cached_name*>(checked_zalloc(sizeof(cached_name)));
    entry->id = id;
    // The lookup returns a pointer into storage that the library reuses, so the name is copied at
    // once. An id without a name is cached as its decimal text, which spares a second failed
    // lookup.
    const char* name = lookup(id);
    if (name)
        copy_text_bounded(entry->text, name, sizeof entry->text);
    else
        snprintf(entry->text, sizeof entry->text, "%u", id);
    *tail = entry;
    return entry->text;
}

const char* user_name_of(uint32_t id) {
    struct passwd* pw = getpwuid(id);
    return pw ? pw->pw_name : nullptr;
}

const char* group_name_of(uint32_t id) {
    struct group* gr = getgrgid(id);
    return gr ? gr->gr_name : nullptr;
}

// Users and groups need separate lists because the same number can stand for a user and for an
// unrelated group.
cached_name* user_names;
cached_name* group_names;

}  // namespace

const char* cached_user_name(uid_t uid) { return cached_name_of(&user_names, uid, user_name_of); }

const char* cached_group_name(gid_t gid) {
    return cached_name_of(&group_names, gid, group_name_of);
}

// ---- texts ----------------------------------------------------------------

const char* decimal_text_static(long long n) {
    // Sized by the longest possible text, the smallest 64-bit number: 20 characters and the
    // terminator.
    static char buffer[sizeof "-9223372036854775808"];
    snprintf(buffer, sizeof buffer, "%lld", n);
    return buffer;
}

void copy_text_bounded(char* dst, const char* src, size_t size) {
    // With a size of 0, size - 1 would wrap round to a huge length, and there is no room even for
    // the terminator.
    if (size == 0) return;
    // Looks at no more than size - 1 bytes of src. With size 12, "administrator" becomes
    // "administrat", 11 characters and the terminator.
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

char* skip_whitespace(const char* p) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    return const_cast<char*>(p);
}

char* lowercase_in_place(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

// The list is a run of terminated strings closed by an empty one. In "add\0del\0" the text "del"
// has index 1. An empty text is not found, because the empty string ends the loop.
int index_in_string_list(const char* list, const char* text) {
    for (int i = 0; *list; ++i) {
        if (strcmp(list, text) == 0) return i;
        list += strlen(list) + 1;
    }
    return -1;
}

// The cursor must stand on the character after the backslash, and moves past what was used. For an
// unknown escape it stays put and a backslash is returned, so the caller meets that character next
// as ordinary text.
char parse_backslash_escape(const char** cursor) {
    const char* p = *cursor;
    if (*p == 'x' && isxdigit(static_cast<unsigned char>(p[1]))) {
        unsigned value = 0;
        ++p;
        // Takes two hex digits at most: "x41B" gives 65 and leaves the cursor on the B.
        for (int i = 0; i < 2 && isxdigit(static_cast<unsigned char>(*p)); ++i, ++p)
            value = value * 16 + (isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                          : (tolower(*p) - 'a' + 10));
        *cursor = p;
        return static_cast<char>(value);
    }
    if (*p >= '0' && *p <= '7') {
        unsigned value = 0;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; ++i, ++p) {
            unsigned next = value * 8 + (*p - '0');
            // Stops before the value outgrows a byte. For "777" the third digit would make 511, so
            // the result is 63 and the last 7 is left in the text.
            if (next > 255) break;
            value = next;
        }
        *cursor = p;
        return static_cast<char>(value);
    }
    static const char letters[] = "abfnrtv\\";
    static const char codes[] = {7, 8, 12, 10, 13, 9, 11, '\\'};
    // strchr also matches the terminator of its list, so without this test the end of the text
    // would give an index beyond codes. The two arrays must stay in step.
    if (*p) {
        const char* hit = strchr(letters, *p);
        if (hit) {
            *cursor = p + 1;
            return codes[hit - letters];
        }
    }
    return '\\';
}

// ---- directories ----------------------------------------------------------

namespace {

bool is_directory(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a directory.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one directory, or every missing leading component of it; 1: the
// last component existed already, 0: created, -1: failed (errno set).
int create_components(char* path, bool with_parents) {
    // Without parents, a directory that exists already is a failure with EEXIST; with parents it
    // is accepted.
    if (!with_parents) return mkdir(path, 0777) == 0 ? 0 : -1;
    char* p = path;
    for (;;) {
        while (*p == '/') ++p;
        while (*p && *p != '/') ++p;
        // The path is cut at the end of each component for mkdir and then mended, which is why the
        // caller passes a writable copy. "a/b/c" is tried as "a", "a/b" and "a/b/c".
        char saved = *p;
        bool last = saved == '\0';
        if (!last) {
            // Only slashes left: the component just read is the last one.
            const char* rest = p;
            while (*rest == '/') ++rest;
            last = *rest == '\0';
        }
        *p = '\0';
        int rc = mkdir(path, 0777);
        int err = errno;
        // EEXIST is forgiven only for a directory; a plain file in the way still fails. The error
        // number was saved first because the stat in is_directory may change it.
        bool existing = rc != 0 && err == EEXIST && is_directory(path);
        *p = saved;
        if (rc != 0 && !existing) {
            errno = err;
            return -1;
        }
        if (last) return existing ? 1 : 0;
    }
}

}  // namespace

int make_directory(const char* path, long mode, bool with_parents) {
    mode_t old_mask = umask(0);
    // umask can only be read by setting it, hence the call with 0. With a given mode, the owner's
    // write and search bits are taken out of the mask so that new parents can be entered and
    // filled: 0777 becomes 0477, and parents get 0300.
    umask(mode == -1 ? old_mask : old_mask & ~static_cast<mode_t>(S_IWUSR | S_IXUSR));
    char* copy = checked_strdup(path);
    int created = create_components(copy, with_parents);
    free(copy);
    int result = 0;
    if (created < 0) {
        warn_errno("cannot %s directory '%s'", "create", path);
        // Only a newly made directory gets its final mode here; a result of 1, existing already,
        // leaves its permissions alone. With mode -1 and a mask of 022 the mode is 0755. Parents
        // keep what mkdir gave them.
        result = -1;
    } else if (created == 0) {
        mode_t final_mode = mode == -1 ? (0777 & ~old_mask) : static_cast<mode_t>(mode);
        if (chmod(path, final_mode) != 0) {
            warn_errno("cannot %s directory '%s'", "set permissions of", path);
            result = -1;
        }
    }
    // The mask belongs to the whole process, so it is put back after failures as well.
    umask(old_mask);
    return result;
}

// ---- streams --------------------------------------------------------------

namespace {

// Null means the stream ended before a single byte; an empty line gives an empty text instead. A
// zero byte ends a line just as a newline does, and neither is kept. The caller frees the result.
char* read_line(FILE* stream) {
    char* line = nullptr;
    size_t size = 0, len = 0;
    int ch;
    bool any = false;
    while ((ch = getc(stream)) != EOF) {
        any = true;
        if (ch == '\0') break;
        // Keeps room for this byte and the terminator. The first byte brings the buffer to 80, and
        // the 80th, at len 79, to 160.
        if (len + 2 > size) {
            size += 80;
            line = static_cast<char*>(checked_realloc(line, size));
        }
        line[len++] = static_cast<char>(ch);
        if (ch == '\n') break;
    }
    if (!any) return nullptr;
    // Reached when the first byte was a zero byte: nothing was stored, yet the result must be an
    // empty text and not null.
    if (!line) line = static_cast<char*>(checked_zalloc(1));
    if (len > 0 && line[len - 1] == '\n') --len;
    line[len] = '\0';
    return line;
}

}  // namespace

char* read_stream_line(FILE* stream) { return read_line(stream); }

// ---- time, polling and child processes -------------------------------------

int64_t current_time_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t monotonic_time_us() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int poll_retry(struct pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        int rc = poll(fds, count, timeout_ms);
        if (rc >= 0) return rc;
        if (errno != EINTR && errno != ENOMEM) {
            warn_errno("poll");
            return rc;
        }
        // Each retry takes one millisecond off, whatever time has really passed. A timeout of 0 or
        // a negative one, which waits without limit, stays as it is.
        if (timeout_ms > 0) --timeout_ms;
    }
}

void exec_applet_or_program(const char* name, char** argv) {
    // Our own applets win over programs of the same name on the search path. Either exec returns
    // only on failure, with errno set for the caller to report.
    if (lookup_applet(name) >= 0)
        execv("/bin/kestrix", argv);
    else
        execvp(name, argv);
}

pid_t spawn_program(char** argv, spawn_streams streams) {
    // The child reports a failed exec through a pipe that the exec closes:
    // this works whether vfork shares our memory or (under emulators) copies it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t pid = vfork();
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        // A descriptor already in its place needs no copy. The copies dup2 makes do not carry the
        // close-on-exec flag, so they survive the exec even if the originals do not.
        if (streams.output >= 0 && streams.output != 1) dup2(streams.output, 1);
        if (streams.input >= 0 && streams.input != 0) dup2(streams.input, 0);
        exec_applet_or_program(argv[0], argv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        // _exit skips exit handlers and stream flushing, which would act on the parent's state
        // while vfork shares its memory.
        _exit(111);
    }
    // The parent's own write end must be closed before reading, or the read below would never see
    // the end of the pipe.
    close(report[1]);
    int err = 0;
    ssize_t got = read_all(report[0], &err, sizeof err);
    close(report[0]);
    // A full error number means the exec failed: the child is reaped here and its error handed on.
    // No bytes mean the exec closed the pipe, and the caller then has to wait for the child.
    if (got == static_cast<ssize_t>(sizeof err)) {
        waitpid(pid, nullptr, 0);
        errno = err;
        return -1;
    }
    return pid;
}

int wait_for_exit_code(pid_t pid) {
    // waitpid takes 0 and negative numbers as a group or any child, so they are refused. This also
    // lets a failed spawn_program result be passed straight in.
    if (pid <= 0) return -1;
    int status;
    pid_t rc;
    do rc = waitpid(pid, &status, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Adding 1000 keeps signals apart from exit statuses, which end at 255: a child killed by
    // signal 9 gives 1009.
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return 0;
}
