#pragma once
// Conversions and small routines shared by the applets.
#include <sys/types.h>
#include <poll.h>
#include <cstdint>
#include <cstdio>

// Decimal numbers; any fault is fatal with the common messages
// "invalid number '%s'" / "number %s is not in %llu..%llu range".  A text
// whose value does not fit 32 bits is an invalid number.
uint32_t parse_decimal_range(const char* text, uint32_t min, uint32_t max);
uint32_t parse_unsigned(const char* text);
uint16_t parse_u16(const char* text);
int parse_nonneg_int(const char* text);

// Conversions reporting through errno (non-zero errno: failed; ERANGE with
// an all-ones result, or EINVAL with the value when other text follows).
// Results are 32 bits on every target.
uint32_t text_to_unsigned(const char* text, char** end_out, int base);
int32_t text_to_signed(const char* text, char** end_out, int base);

uid_t user_id_by_name(const char* name);
gid_t group_id_by_name(const char* name);
uint32_t id_from_text(const char* text, uid_t (*name_lookup)(const char*));
// Names cut to 11 characters, or the id in unsigned decimal.
const char* cached_user_name(uid_t uid);
const char* cached_group_name(gid_t gid);

const char* decimal_text_static(long long n);   // static buffer, next call overwrites
void copy_text_bounded(char* dst, const char* src, size_t size);
char* skip_whitespace(const char* p);
char* lowercase_in_place(char* text);
int index_in_string_list(const char* list, const char* text);
char parse_backslash_escape(const char** cursor);

// mode -1: 0777 less the file-creation mask.  0 or -1 (warned).
int make_directory(const char* path, long mode, bool with_parents);

char* read_stream_line(FILE* stream);

int64_t current_time_us();
// Microseconds on the clock that never steps (for waits and pacing).
int64_t monotonic_time_us();
int poll_retry(struct pollfd* fds, nfds_t count, int timeout_ms);
void exec_applet_or_program(const char* name, char** argv);
// Descriptors the child takes as its standard input and output (-1: ours).
struct spawn_streams {
    int input = -1;
    int output = -1;
};
// -1 with errno when it cannot be started.
pid_t spawn_program(char** argv, spawn_streams streams = {});
int wait_for_exit_code(pid_t pid);
