#pragma once
// The walk over the kernel's process directory, shared by ps, top, killall
// and halt.
#include <dirent.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

enum process_request : unsigned {
    want_pid = 0,
    want_owner = 1,
    want_stat = 2,
    want_argv0 = 4,
};

struct process_info {
    DIR* directory;          // the open "/proc" stream of the walk
    unsigned page_shift;     // log2(page size) - 10
    char* argv0;             // first word of the command line, or null
    uint32_t pid;
    int32_t ppid, pgid, sid;
    int32_t tty_major, tty_minor;
    uint32_t uid, gid;
    uint32_t vsz_kb, rss_kb;
    uint32_t utime, stime;
    char state[4];           // three characters and a NUL
    char name[16];           // the kernel's short name, at most 15 characters
};

// With a null entry a new walk starts.  Returns the same record filled for
// the next process, or null at the end, when everything has been released.
process_info* next_process(process_info* entry, unsigned requests);
// A fresh 0-terminated array of the pids whose name matches.
uint32_t* pids_by_name(const char* name);
// The command line for display in buffer (room for size + 1 bytes), or
// "[name]" when there is none; control bytes and bytes from 0x7f up become
// blanks.
void process_command_line(char* buffer, size_t size, uint32_t pid, const char* name);
// Reads at most 1023 bytes of a small file into buffer (1024 bytes) and
// terminates them; returns the count, or -1 (buffer empty) when it cannot
// be opened.
ssize_t read_small_file(const char* path, char* buffer);
// Replaces bytes below 32 and from 0x7f up by blanks.
void blank_unprintable(char* text, size_t length);
// Parses the text of /proc/<pid>/stat into the record (fields only).
bool parse_process_stat(process_info* info, char* text);
