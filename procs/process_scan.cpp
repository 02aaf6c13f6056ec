// The process table scan over "/proc".
#include "procs/process_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/io.h"
#include "core/numbers.h"
#include "core/paths.h"

namespace {

// Walks the kernel's process directory and turns its text files into records. One heap record
// carries the open directory stream from call to call, so a caller passes back what it was given
// until null ends the walk; by then the record is freed. The request bits decide which files are
// read per process. A process can vanish at any moment, so a failed read leaves zeroed fields
// instead of stopping the walk. Name lookup is built on the same walk, while command lines are
// fetched separately by pid.
constexpr size_t small_file_size = 1024;

// Relies on the conversion leaving errno at 0 for a valid number, which sorts pid directories from
// entries such as "self".
bool decimal_name(const char* text, uint32_t* value) {
    *value = text_to_unsigned(text, nullptr, 10);
    return errno == 0;
}

// Gives the shift from pages to kilobytes: 4096 is 2 to the 12th, so the result is 2 and 500 pages
// become 2000 kB.
unsigned page_size_shift() {
    long size = sysconf(_SC_PAGESIZE);
    unsigned shift = 0;
    while ((1L << (shift + 1)) <= size) ++shift;
    return shift > 10 ? shift - 10 : 0;
}

// Reads one blank-ended decimal field; advances the cursor.
long long next_field(char** cursor) {
    char* end;
    long long value = strtoll(*cursor, &end, 10);
    *cursor = end;
    return value;
}

void skip_fields(char** cursor, int count) {
    while (count-- > 0) next_field(cursor);
}

}  // namespace

// One read is enough for these short files. A failed read counts as empty and returns 0, so
// callers that need content test for more than 0.
ssize_t read_small_file(const char* path, char* buffer) {
    buffer[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buffer, small_file_size - 1);
    close(fd);
    if (n < 0) n = 0;
    buffer[n] = '\0';
    return n;
}

void blank_unprintable(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c >= 0x7f) text[i] = ' ';
    }
}

bool parse_process_stat(process_info* info, char* text) {
    char* open = strchr(text, '(');
    // The name may itself hold parentheses, so the last ")" ends it: "7 (a) b) S 1" gives the name
    // "a) b".
    char* close = strrchr(text, ')');
    if (!open || !close || close < open) return false;
    *close = '\0';
    size_t length = static_cast<size_t>(close - open - 1);
    if (length > sizeof info->name - 1) length = sizeof info->name - 1;
    memcpy(info->name, open + 1, length);
    info->name[length] = '\0';
    // "...) S ppid": the state sits two characters after the ")".
    if (close[1] == '\0' || close[2] == '\0') return false;
    info->state[0] = close[2];
    char* cursor = close + 3;
    info->ppid = static_cast<int32_t>(next_field(&cursor));
    info->pgid = static_cast<int32_t>(next_field(&cursor));
    info->sid = static_cast<int32_t>(next_field(&cursor));
    uint32_t tty = static_cast<uint32_t>(next_field(&cursor));
    // The device number has its major in bits 8 to 19 and its minor split around it: 0x8803 gives
    // major 136, minor 3.
    info->tty_major = (tty >> 8) & 0xfff;
    info->tty_minor = (tty & 0xff) | ((tty >> 12) & 0xfff00);
    // Fields are found by position alone, so the skip counts must match the kernel's order up to
    // the resident size.
    skip_fields(&cursor, 6);
    info->utime = static_cast<uint32_t>(next_field(&cursor));
    info->stime = static_cast<uint32_t>(next_field(&cursor));
    skip_fields(&cursor, 3);
    long long nice = next_field(&cursor);
    skip_fields(&cursor, 3);
    unsigned long long vsize = strtoull(cursor, &cursor, 10);
    unsigned long long rss = strtoull(cursor, &cursor, 10);
    info->vsz_kb = static_cast<uint32_t>(vsize >> 10);
    info->rss_kb = static_cast<uint32_t>(rss << info->page_shift);
    // No address space marks a kernel thread, but a zombie has none either and is excluded. A
    // sleeping kernel thread with nice -5 reads "SW<".
    info->state[1] = info->vsz_kb == 0 && info->state[0] != 'Z' ? 'W' : ' ';
    info->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    info->state[3] = '\0';
    return true;
}

process_info* next_process(process_info* entry, unsigned requests) {
    if (!entry) {
        entry = static_cast<process_info*>(checked_zalloc(sizeof *entry));
        entry->directory = checked_opendir("/proc");
        entry->page_shift = page_size_shift();
    }
    uint32_t pid;
    for (;;) {
        struct dirent* d = readdir(entry->directory);
        if (!d) {
            closedir(entry->directory);
            free(entry->argv0);
            free(entry);
            return nullptr;
        }
        if (decimal_name(d->d_name, &pid)) break;
    }
    // Everything but the walk's own state starts afresh; the last
    // process's argv0 goes too, or one that vanishes before its files are
    // read would be matched by it.
    DIR* directory = entry->directory;
    unsigned page_shift = entry->page_shift;
    free(entry->argv0);
    memset(entry, 0, sizeof *entry);
    entry->directory = directory;
    entry->page_shift = page_shift;
    entry->pid = pid;
    // want_pid is 0, so it can't be tested as a bit; equality means that nothing else was asked
    // for.
    if (requests == want_pid) return entry;

    char path[sizeof "/proc/4294967295/cmdline"];
    int dir_length = snprintf(path, sizeof path, "/proc/%u", pid);
    if (requests & want_owner) {
        struct stat st;
        if (stat(path, &st) != 0) return entry;
        entry->uid = st.st_uid;
        entry->gid = st.st_gid;
    }
    char buffer[small_file_size];
    if (requests & want_stat) {
        strcpy(path + dir_length, "/stat");
        if (read_small_file(path, buffer) <= 0) return entry;
        if (!parse_process_stat(entry, buffer)) return entry;
    }
    if (requests & want_argv0) {
        strcpy(path + dir_length, "/cmdline");
        // The words in cmdline end in NUL, so the copy stops after the first one. Kernel threads
        // have an empty file and keep a null argv0.
        if (read_small_file(path, buffer) > 0) entry->argv0 = checked_strdup(buffer);
    }
    return entry;
}

uint32_t* pids_by_name(const char* name) {
    size_t count = 0;
    uint32_t* pids = static_cast<uint32_t*>(checked_alloc(sizeof *pids));
    process_info* p = nullptr;
    while ((p = next_process(p, want_pid | want_stat | want_argv0))) {
        // The kernel cuts names at 15 characters, so one of that length may be incomplete and has
        // to match through argv0 instead.
        bool match = strcmp(p->name, name) == 0 && strlen(p->name) < 15;
        if (!match && p->argv0) match = strcmp(path_last_component(p->argv0), name) == 0;
        if (!match) continue;
        // Two extra slots hold this pid and the closing 0, so the array can be terminated after
        // any match.
        pids = static_cast<uint32_t*>(checked_realloc(pids, (count + 2) * sizeof *pids));
        pids[count++] = p->pid;
    }
    pids[count] = 0;
    return pids;
}

void process_command_line(char* buffer, size_t size, uint32_t pid, const char* name) {
    char path[sizeof "/proc/4294967295/cmdline"];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    ssize_t n = -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = read_all(fd, buffer, size);
        close(fd);
    }
    if (n <= 0) {
        snprintf(buffer, size + 1, "[%s]", name);
        // The length is measured again because snprintf returns the uncut length, which could lie
        // past the end of the buffer.
        n = static_cast<ssize_t>(strlen(buffer));
    }
    buffer[n] = '\0';
    // This also turns the NULs between arguments into blanks, so the whole command line prints as
    // one string.
    blank_unprintable(buffer, static_cast<size_t>(n));
}
