#pragma once
// init's table of commands ("/etc/inittab" or the built-in one) and its log.
#include <sys/types.h>
#include <cstdint>
#include <cstdio>

enum inittab_action : uint8_t {
    action_sysinit = 0x01,
    action_respawn = 0x02,
    action_askfirst = 0x04,
    action_wait = 0x08,
    action_once = 0x10,
    action_ctrlaltdel = 0x20,
    action_shutdown = 0x40,
    action_restart = 0x80,
};

struct inittab_entry {
    inittab_entry* next;
    pid_t pid;              // running child of this entry, 0 when none
    uint8_t action;
    char terminal[32];      // "" is init's own console
    char command[256];
};

extern inittab_entry* inittab_list;
extern const char* log_device;       // null: messages go to standard error only
extern int log_descriptor;

enum : int { log_to_device = 1, log_to_console = 2, log_to_both = 3 };
void init_log(int targets, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens a terminal or log device, non-blocking for the attempts (up to
// five), then with the flags asked for; -1 when every attempt fails.
int open_with_retry(const char* path, int flags);

void add_inittab_entry(uint8_t action, const char* command, const char* terminal);
void remove_inittab_entry(inittab_entry* entry);
// Reads the table from an open stream (lines that do not parse are
// reported and skipped).
void parse_inittab(FILE* stream);
// "/etc/inittab", or the built-in table when it cannot be opened.
void read_inittab(const char* path);
// The argument vector for an entry's command (fresh memory, 0-terminated);
// commands using shell syntax run through "/bin/sh -c".
char** command_vector(const char* command);
