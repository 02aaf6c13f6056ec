#pragma once
// netstat's pieces: the selection of what to list, the walk over a /proc
// table and the texts of one socket line.
#include <netinet/in.h>
#include <cstdint>

enum : uint8_t {
    selection_connected = 0x01,
    selection_listening = 0x02,
    selection_any_state = 0x03,
    selection_numeric = 0x04,
    selection_tcp = 0x10,
    selection_udp = 0x20,
    selection_raw = 0x40,
    selection_unix = 0x80,
    selection_all_kinds = 0xF0,
};

// The selection the options give (the mask of netstat's option string).
uint8_t netstat_selection(uint32_t options);

// Hands every line of the file (newline removed), numbered from 0, to the
// routine; a missing file is a warning naming the family.
using proc_line_routine = void (*)(char* line, int number, const void* context);
void for_each_proc_line(const char* path, const char* family_name, proc_line_routine routine,
                        const void* context);

// "host:port" in fresh memory; the number wherever no name is found.
char* endpoint_text(const struct sockaddr_in* address, unsigned port, const char* protocol,
                    bool numeric);

// UNIX sockets as /proc/net/unix shows them.
enum : unsigned long {
    unix_flag_accepting = 0x10000,
    unix_flag_wait_data = 0x20000,
    unix_flag_no_space = 0x40000,
};
inline constexpr unsigned unix_state_unconnected = 1;
const char* unix_type_name(unsigned type);
const char* unix_state_name(unsigned state, unsigned long flags);
void unix_flags_text(unsigned long flags, char* text);   // room for 15 bytes
// Bytes outside printable ASCII become '?'.
void replace_unprintable(char* text);
