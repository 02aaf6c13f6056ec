// Output routines over stdio.
#include "shell/output.h"

#include <cstdarg>
#include <cstring>
#include "shell/errors.h"
#include "shell/memory.h"

// Writes the shell's text through stdio and builds the quoted form of words for listings. The two
// quoting functions share one splitter and differ in the callback they hand it: a stream write, or
// an append to a stack string.
void out_format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stdout, fmt, args);
    va_end(args);
}

void out_format_to(FILE* stream, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stream, fmt, args);
    va_end(args);
}

int format_to_buffer(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the whole text needs, so a result of size or more means the
    // text was cut.
    int n = vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return n;
}

void out_string(const char* text, FILE* stream) { fputs(text, stream); }

void err_string(const char* text) {
    // Pending standard output goes first, so the message appears after text written before it.
    fflush(stdout);
    fputs(text, stderr);
    fflush(stderr);
}

void out_newline(FILE* stream) {
    fputc('\n', stream);
    fflush(stream);
}

void flush_all_output() {
    fflush(stdout);
    fflush(stderr);
}

namespace {

// The text it's comes out in three pieces: 'it', then "'", then 's'.
template <typename Put>
void single_quote_pieces(const char* text, Put put) {
    if (!*text) {
        put("''", 2);
        return;
    }
    while (*text) {
        size_t quotes = strspn(text, "'");
        if (quotes) {
            put("\"", 1);
            put(text, quotes);
            put("\"", 1);
            text += quotes;
            continue;
        }
        size_t plain = strcspn(text, "'");
        put("'", 1);
        put(text, plain);
        put("'", 1);
        text += plain;
    }
}

}  // namespace

void out_single_quoted(const char* text, FILE* stream) {
    single_quote_pieces(text, [stream](const char* p, size_t n) { fwrite(p, 1, n, stream); });
}

char* single_quote(const char* text) {
    char* at = string_start();
    // The callback holds the end pointer by reference because each append returns a new one.
    single_quote_pieces(text, [&at](const char* p, size_t n) { at = put_string_bytes(p, n, at); });
    at = put_string_char('\0', at);
    return finish_string(at);
}
