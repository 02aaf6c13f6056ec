#pragma once
// Machinery shared by the HTTP and FTP clients: the range and size settings
// of the run, the once-a-second transfer watchdog, the connection routine
// and the copy loop.
#include <signal.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

struct socket_address;

// Exit statuses of the transfer clients, which the callers act on.
enum transfer_status : int {
    status_resolve = 1,     // host not resolvable
    status_connect = 241,   // no connection
    status_refused = 242,   // refused or impossible transfer, timeout
    status_failure = 243,   // every other failure, usage errors
    status_auth = 244,      // authentication refused
};

// Settings of the run (from -b, -e, -m, -B).
extern int64_t range_end;             // inclusive end of the range; -1 none; 0 start only
extern const char* transfer_start;    // -b text, digits only
extern const char* transfer_length;   // -e text, digits only
extern int64_t max_transfer_size;     // -m; 0 or below: unlimited
extern const char* bind_address;      // -B

// Seconds left for the current step; below 0 the watchdog is disarmed.
extern volatile sig_atomic_t watchdog_counter;

inline constexpr int watchdog_connect_seconds = 20;
inline constexpr int watchdog_command_seconds = 20;
inline constexpr int watchdog_transfer_seconds = 30;

inline void arm_watchdog(int seconds) { watchdog_counter = seconds; }
inline void disarm_watchdog() { watchdog_counter = -1; }

// One step under the watchdog: armed for `seconds` while the scope lasts,
// disarmed on every way out of it.
class watchdog_scope {
public:
    explicit watchdog_scope(int seconds) { arm_watchdog(seconds); }
    ~watchdog_scope() { disarm_watchdog(); }
    watchdog_scope(const watchdog_scope&) = delete;
    watchdog_scope& operator=(const watchdog_scope&) = delete;
};

// Installs the alarm handler and starts the one-second tick.  When an armed
// step runs out of time the program ends with "Transfer timeout!" and 242.
void start_transfer_watchdog();

// True when the text (null: none) holds a carriage return or line feed, which
// would let an option add lines of its own to a request or command.
bool has_line_break(const char* text);

// A connected TCP socket to `address`, bound to `bind_text` when given.
int open_stream_connection(const socket_address* address, const char* bind_text);

// Checks the range options shared by wget and the FTP client: -b must be a
// decimal number, -e a positive one, -m a signed one; fills the globals above.
// Any fault is a usage error.
void parse_transfer_options(const char* start, const char* length, const char* max_size);

// Payload hook of transfer_copy: 0 to go on, negative to stop with -1.
using copy_hook = int (*)(const void* bytes, size_t count);

// Copies `size` bytes (0: to the end of the input) from one descriptor to
// the other (a negative `to` only reads); each block goes through `hook`
// first when given.  Returns the count copied, or -1 after a message.
int64_t transfer_copy(int from, int to, int64_t size, copy_hook hook);

// The block size of the copy and body loops.
inline constexpr size_t transfer_block_size = 64 * 1024;
