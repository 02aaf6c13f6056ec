// The transfer machinery shared by wget and the FTP client.
#include "transfer/transfer.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/applets.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/sockaddr.h"
#include "transfer/textnum.h"

// Holds the range and size settings of a run, ends the process when a network step stalls, and
// moves payload between descriptors. Option parsing fills the settings once, before any request
// reads them. A one-second alarm counts watchdog_counter down, while the connect and copy routines
// arm it around each blocking step and disarm it afterwards.
int64_t range_end = -1;
const char* transfer_start;
const char* transfer_length;
int64_t max_transfer_size = -1;
const char* bind_address;
volatile sig_atomic_t watchdog_counter = -1;

namespace {

// The timeout message, composed before the first tick: the handler may only
// use async-signal-safe calls.
char timeout_text[96];
size_t timeout_length;

// A step armed with 20 reaches 0 after twenty ticks and exits on the next one, so it gets 20 to 21
// seconds.
void transfer_watchdog(int) {
    if (watchdog_counter == 0) {
        if (message_sinks & sink_stderr) {
            ssize_t ignored = write(2, timeout_text, timeout_length);
            (void)ignored;
        }
        // _exit runs no stdio flush, so output still buffered is lost.
        _exit(242);
    }
    if (watchdog_counter > 0) watchdog_counter = watchdog_counter - 1;
    // alarm fires once, so each tick sets the next, even while disarmed.
    alarm(1);
}

}  // namespace

void start_transfer_watchdog() {
    // At most 64 name bytes plus the 21-byte tail fit the 96-byte buffer.
    size_t name = strnlen(current_applet, sizeof timeout_text - 32);
    memcpy(timeout_text, current_applet, name);
    static const char tail[] = ": Transfer timeout!\n\n";
    memcpy(timeout_text + name, tail, sizeof tail - 1);
    timeout_length = name + sizeof tail - 1;

    struct sigaction action {};
    action.sa_handler = transfer_watchdog;
    // Without SA_RESTART each tick could fail a blocking call with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(1);
}

int open_stream_connection(const socket_address* address, const char* bind_text) {
    // Leaves the watchdog disarmed on return, so a caller must arm it again for its next step.
    watchdog_scope connecting(watchdog_connect_seconds);
    if (!bind_text) return connect_stream(address);
    int fd = bound_tcp_socket(bind_text, 0);
    connect_or_die(fd, &address->u.sa, address->length);
    return fd;
}

bool has_line_break(const char* text) { return text && strpbrk(text, "\r\n"); }

void parse_transfer_options(const char* start, const char* length, const char* max_size) {
    int64_t start_value = 0;
    if (start && !parse_decimal_text(start, &start_value)) print_usage_and_fail();
    transfer_start = start;
    if (max_size && !parse_signed_text(max_size, &max_transfer_size)) print_usage_and_fail();
    if (length) {
        int64_t count;
        if (!parse_signed_text(length, &count) || count <= 0) print_usage_and_fail();
        // A start plus a length that would pass the largest offset is no range.
        if (start_value > INT64_MAX - count + 1) print_usage_and_fail();
        transfer_length = length;
        // Start 100 with length 50 gives 149; length 50 alone stays 50, a count of final bytes.
        range_end = start ? start_value + (count - 1) : count;
    } else if (start) {
        // Not negative, so the download accepts a 206 reply.
        range_end = 0;
    }
}

// Input that ends before `size` bytes returns the smaller count without a message, so callers must
// compare.
int64_t transfer_copy(int from, int to, int64_t size, copy_hook hook) {
    static char buffer[transfer_block_size];
    if (from < 0) return -1;
    int64_t total = 0;
    int64_t remaining = size;
    for (;;) {
        size_t want = sizeof buffer;
        if (size > 0 && remaining < static_cast<int64_t>(want)) want = remaining;
        ssize_t got;
        {
            // Each block gets a fresh 30 seconds; a slow but moving transfer is not cut off.
            watchdog_scope reading(watchdog_transfer_seconds);
            got = read_retry(from, buffer, want);
        }
        if (got == 0) return total;
        if (got < 0) {
            warn_errno("read error");
            return -1;
        }
        if (to >= 0) {
            if (hook && hook(buffer, got) < 0) return -1;
            ssize_t put;
            {
                watchdog_scope writing(watchdog_transfer_seconds);
                put = write_all(to, buffer, got);
            }
            if (put != got) {
                warn_errno("write error");
                return -1;
            }
        }
        total += got;
        if (size > 0 && (remaining -= got) == 0) return total;
    }
}
