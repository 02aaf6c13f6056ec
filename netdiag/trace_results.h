#pragma once
// The traceroute result file: a three-line header, then five-line records.
#include <cstddef>

struct trace_hop_record {
    int number;             // counted over the recorded hops of the run
    const char* host;
    const char* address;
    unsigned error_code;
    unsigned rtt_ms[3];     // round trips of answered probes, in probe order
    int rtt_count;
};

// The new content of the file in fresh memory (length in *length): header
// line 1 is `number` (0 for the closing version), the record counter comes
// from `previous` (null: there is no earlier file), whose records are kept,
// and `hop` (when number is not 0) is appended.  A previous file without the
// counter in its third line leaves only the first two header lines.
char* compose_trace_results(const char* previous, size_t previous_length, int number,
                            unsigned response_ms, const trace_hop_record* hop, size_t* length);
