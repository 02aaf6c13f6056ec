// Composing the traceroute result file from its previous version.
#include "netdiag/trace_results.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/messages.h"

namespace {

// Composes the new result text in a growing heap buffer: two fresh header lines, the record
// counter, the earlier records copied unchanged, and then the new record. The previous text is
// walked line by line within its given length, so it needs no terminator. The buffer itself is
// terminated after every append and is handed to the caller, who frees it.
struct text_buffer {
    char* data;
    size_t length, room;

    void append(const char* bytes, size_t n) {
        if (length + n + 1 > room) {
            room = (length + n + 1) * 2;
            data = static_cast<char*>(checked_realloc(data, room));
        }
        memcpy(data + length, bytes, n);
        length += n;
        data[length] = '\0';
    }
    void print(const char* fmt, ...) KX_PRINTF(2, 3) {
        char line[128];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, so a longer line is cut to
        // the 127 characters really stored.
        if (n > 0) append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    }
};

// The line starting at `*cursor` (its line end included) and the cursor
// moved past it; false at the end of the text.
bool next_line(const char** cursor, const char* end, const char** line, size_t* length) {
    if (*cursor >= end) return false;
    // A last line without a line end runs to the end of the text.
    const char* stop = static_cast<const char*>(memchr(*cursor, '\n', end - *cursor));
    stop = stop ? stop + 1 : end;
    *line = *cursor;
    *length = stop - *cursor;
    *cursor = stop;
    return true;
}

// The record counter of a third line, or -1 when the line does not hold one.
int hop_count_of(const char* line, size_t length) {
    char copy[64];
    // The line is not terminated, but strstr and strtoll need a string that is, so its first 63
    // bytes at most are copied.
    if (length >= sizeof copy) length = sizeof copy - 1;
    memcpy(copy, line, length);
    copy[length] = '\0';
    if (!strstr(copy, "RouteHopsNumber")) return -1;
    // Read by hand: a damaged file must not overflow the count on any target.
    const char prefix[] = "RouteHopsNumber:";
    // The name elsewhere in the line yields 0 and not -1: composing goes on, but no earlier
    // records are kept.
    if (strncmp(copy, prefix, sizeof prefix - 1) != 0) return 0;
    long long count = strtoll(copy + sizeof prefix - 1, nullptr, 10);
    if (count < 0) return 0;
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

void append_record(text_buffer& out, const trace_hop_record& hop) {
    out.print("hop: %d\n", hop.number);
    out.print("HopHost: %s\n", hop.host);
    out.print("HopHostAddress: %s\n", hop.address);
    out.print("HopErrorCode: %u\n", hop.error_code);
    out.print("HopRTTimes: ");
    for (int i = 0; i < hop.rtt_count && i < 3; ++i) out.print(i ? ",%u" : "%u", hop.rtt_ms[i]);
    out.print("\n");
}

}  // namespace

char* compose_trace_results(const char* previous, size_t previous_length, int number,
                            unsigned response_ms, const trace_hop_record* hop, size_t* length) {
    text_buffer out{nullptr, 0, 0};
    // Appending nothing still allocates, so data is a valid empty string from the start.
    out.append("", 0);
    out.print("%d\n", number);
    out.print("ResponseTime: %u ms\n", response_ms);
    // The closing call, number 0, passes a hop too, but it must not become a record.
    bool add = number != 0 && hop;
    if (!previous) {
        out.print("RouteHopsNumber:%d\n", add ? 1 : 0);
    } else {
        const char* cursor = previous;
        const char* end = previous + previous_length;
        const char* line = nullptr;
        size_t line_length = 0;
        bool three = next_line(&cursor, end, &line, &line_length) &&
                     next_line(&cursor, end, &line, &line_length) &&
                     next_line(&cursor, end, &line, &line_length);
        int count = three ? hop_count_of(line, line_length) : -1;
        if (count < 0) {
            *length = out.length;
            return out.data;
        }
        // With 4 earlier records and a new one the counter becomes 5; at INT_MAX it stays put.
        out.print("RouteHopsNumber:%d\n", add && count < INT_MAX ? count + 1 : count);
        // A count of 2 copies up to 10 lines and stops early when the text is shorter. The product
        // is formed in long long because a count near INT_MAX would overflow an int.
        for (long long i = 0; i < 5LL * count && next_line(&cursor, end, &line, &line_length); ++i)
            out.append(line, line_length);
    }
    if (add) append_record(out, *hop);
    *length = out.length;
    return out.data;
}
