// Input sources: the buffered reader with push-back, files, strings and
// alias texts pushed in front of the current position.
#include "core/io.h"
#include "shell/input.h"
#include "shell/jobs.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "lineedit/line_editor.h"
#include "shell/alias.h"
#include "shell/errors.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/parser.h"
#include "shell/var.h"

// Unread bytes of the current line or pushed text; -99 marks the end of the source. While a source
// is current, its position lives in these globals, and its own saved fields are stale.
int left_in_line;
// Bytes already read into the buffer that follow the current line.
int left_in_buffer;
const char* next_char;
int current_line = 1;

const char* prompt_text = "";
bool prompt_wanted;
bool prompt_needed;

namespace {
char standard_input_buffer[input_buffer_size];
// The bottom of the source stack. Its buffer is static, so it must never be freed; pop_source
// stops before it.
input_file standard_input_source = {nullptr, 0, 0, 0, 0, nullptr, standard_input_buffer,
                                    nullptr, {}};
}  // namespace

input_file* current_input = &standard_input_source;
// Set by pop_alias_text when the last byte read from an alias text was a blank.
bool alias_blank_continues;

void select_prompt(int which) {
    prompt_needed = false;
    if (which == 1)
        prompt_text = ps1_value();
    else if (which == 2)
        prompt_text = ps2_value();
    else
        prompt_text = "";
}

// A source that has reached its end still counts as readable while pushed text remains on it.
bool input_at_end() { return left_in_line <= -98 && !current_input->string_pushes; }

bool reading_standard_input() { return current_input == &standard_input_source; }

// refill returns end of input at once while the -99 mark stands, so clearing it makes the next
// read try the descriptor again.
void resume_after_end_of_input() {
    if (reading_standard_input() && left_in_line <= -99) left_in_line = left_in_buffer = 0;
}

// The console's lines come through the line editor, which keeps its
// history here between commands and completes commands from PATH.
line_editor_state console_editor = {edit_keep_history | edit_complete_names | edit_use_search_path,
                                     nullptr, 0, 0, {}};

// Returns 0 only when SIGINT broke off the edit or the editor itself returned 0; read_more takes 0
// as the interrupt key. Other interrupted calls are retried.
int read_interactive_line(char* buffer, int size) {
    flush_all_output();
    for (;;) {
        // Fetched for each line, since a command may have changed PATH.
        console_editor.search_path = path_value();
        int got = read_edited_line(prompt_text, buffer, size, &console_editor);
        note_terminal_modes();
        if (got < 0 && errno == EINTR) {
            if (sigint_received) return 0;
            continue;
        }
        return got;
    }
}

namespace {

// Standard input that is not a terminal is read without read-ahead, so that
// commands the script runs (and read) see the rest of it: a seekable file
// is read in blocks and the position put back after the first line; a pipe
// is read a byte at a time.
ssize_t read_standard_input_line(char* buffer, size_t size) {
    // The seek fails on a pipe, which selects the bytewise loop below.
    off_t here = lseek(0, 0, SEEK_CUR);
    if (here >= 0) {
        ssize_t got = read_retry(0, buffer, size);
        if (got <= 0) return got;
        const char* newline = static_cast<const char*>(memchr(buffer, '\n', got));
        if (newline && newline + 1 < buffer + got) {
            ssize_t line = newline + 1 - buffer;
            // With 100 bytes read and the newline at index 9, the position becomes here + 10 and
            // 10 is returned; the other 90 bytes are left for whoever reads next.
            lseek(0, here + line, SEEK_SET);
            return line;
        }
        return got;
    }
    size_t n = 0;
    while (n < size) {
        ssize_t got = read_retry(0, buffer + n, 1);
        // Bytes gathered before an error are still delivered.
        if (got < 0) return n ? static_cast<ssize_t>(n) : got;
        if (got == 0) break;
        if (buffer[n++] == '\n') break;
    }
    return static_cast<ssize_t>(n);
}

// Returns the byte count, 0 at end of input, or a negative value on error; refill treats the last
// two alike.
ssize_t read_more(input_file* source) {
    char* buffer = source->buffer;
    for (;;) {
        ssize_t got;
        if (source->descriptor == 0 && option_on(opt_interactive)) {
            got = read_interactive_line(buffer, input_buffer_size - 1);
            if (got == 0) {
                // The interrupt key: a trap sees it as SIGINT, else ask again.
                if (sigint_is_trapped && sigint_is_trapped()) {
                    // The caller gets an empty line, so the parser comes back to a point where the
                    // signal just raised can be dealt with.
                    buffer[0] = '\n';
                    sigint_received = 0;
                    kill(getpid(), SIGINT);
                    return 1;
                }
                // The editor has already moved to a fresh line.
                sigint_received = 0;
                interrupt_pending = 0;
                continue;
            }
            // A negative result without an errno is the editor's end of input.
            if (got < 0 && errno == 0) return 0;
        } else if (source->descriptor == 0) {
            got = read_standard_input_line(buffer, input_buffer_size - 2);
        } else {
            got = read_retry(source->descriptor, buffer, input_buffer_size - 2);
        }
        // Another program may have left the shared descriptor non-blocking. Returned as it is,
        // EAGAIN would end the input.
        if (got < 0 && source->descriptor == 0 && errno == EAGAIN) {
            int flags = fcntl(0, F_GETFL, 0);
            if (flags >= 0 && (flags & O_NONBLOCK) &&
                fcntl(0, F_SETFL, flags & ~O_NONBLOCK) >= 0) {
                err_string("sh: turning off NDELAY mode\n");
                continue;
            }
        }
        return got;
    }
}

}  // namespace

// Supplies the next character once left_in_line has run out: first from the texts beneath a
// finished push, then from the buffer, then from the descriptor. Characters come back
// sign-extended, so byte 0xE9 is returned as -23.
int refill() {
    // Alias texts end first.
    while (current_input->string_pushes) {
        string_push* push = current_input->string_pushes;
        // The marker is returned with the push still in place, so the alias stays in use until the
        // following read. A text that is empty or ends in a blank gives no marker.
        if (left_in_line == -1 && push->alias) {
            char last = push->text[0] ? next_char[-1] : ' ';
            // Once: the next read finds -2 and pops the text.
            if (last != ' ' && last != '\t') return end_of_alias;
        }
        pop_alias_text();
        // The pop restored the outer count. If that was 5, it becomes 4 and a character is
        // returned; if it was 0, the loop looks at the next push or falls through to the buffer.
        if (--left_in_line >= 0) return static_cast<signed char>(*next_char++);
    }
    // String sources have no buffer, so they end here as soon as their text is used up.
    if (left_in_line <= -99 || !current_input->buffer) {
        left_in_line = -99;
        return end_of_input;
    }
    flush_all_output();
    char* buffer = current_input->buffer;
    for (;;) {
        if (left_in_buffer <= 0) {
            ssize_t got = read_more(current_input);
            if (got <= 0) {
                left_in_line = -99;
                left_in_buffer = -99;
                return end_of_input;
            }
            next_char = buffer;
            left_in_buffer = static_cast<int>(got);
        }
        // Take one line from the buffered bytes, dropping NULs.
        char* start = const_cast<char*>(next_char);
        // For the six bytes a, NUL, b, newline, c, d, the line becomes "ab" and newline (3 bytes),
        // rest is 2, and "cd" moves down to start + 3, where next_char will stand after the line
        // is read.
        char* end = start + left_in_buffer;
        char* out = start;
        char* in = start;
        while (in < end) {
            char c = *in++;
            if (c == '\0') continue;
            *out++ = c;
            if (c == '\n') break;
        }
        int line = static_cast<int>(out - start);
        int rest = static_cast<int>(end - in);
        // Keep the unread bytes right after the line.
        if (out != in) memmove(out, in, rest);
        left_in_buffer = rest;
        if (line == 0) continue;   // only NULs
        if (option_on(opt_verbose)) {
            fflush(stdout);
            fwrite(start, 1, line, stderr);
            fflush(stderr);
        }
        // The first character is returned directly, so it is not counted.
        left_in_line = line - 1;
        next_char = start + 1;
        return static_cast<signed char>(*start);
    }
}

int read_char_skip_alias_end() {
    int c;
    do c = read_char();
    while (c == end_of_alias);
    return c;
}

namespace {

void save_globals(input_file* source) {
    source->line_number = current_line;
    source->saved_left_in_line = left_in_line;
    source->saved_left_in_buffer = left_in_buffer;
    source->saved_next = next_char;
}

// Leaves the position globals untouched; the caller must set them for the new source.
void new_source() {
    interrupts_off();
    save_globals(current_input);
    auto* source = static_cast<input_file*>(calloc(1, sizeof(input_file)));
    if (!source) shell_error("memory exhausted");
    source->previous = current_input;
    // calloc would leave 0 here, and pop_source would then close standard input.
    source->descriptor = -1;
    current_input = source;
    interrupts_on();
}

// Resetting the counters discards whatever a reused buffer still held.
void attach_descriptor(int fd) {
    current_input->descriptor = fd;
    if (!current_input->buffer) {
        current_input->buffer = static_cast<char*>(malloc(input_buffer_size));
        if (!current_input->buffer) shell_error("memory exhausted");
    }
    left_in_line = 0;
    left_in_buffer = 0;
    current_line = 1;
}

}  // namespace

// Returns the descriptor, or -1 if the open fails and push_file_missing_ok is set; other failures
// are shell errors. Without push_file_new_source the file replaces the current source's
// descriptor.
int push_file(const char* path, int flags) {
    interrupts_off();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        interrupts_on();
        if (flags & push_file_missing_ok) return -1;
        shell_error("can't open %s", path);
    }
    if (fd < 10) {
        // Moved to 10 or above, which keeps the single-digit descriptors free for redirections in
        // scripts.
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        // Saved because close may change errno.
        int error = errno;
        close(fd);
        if (high < 0) {
            if (error == EMFILE || error == EINVAL) shell_error("out of file descriptors");
            errno = error;
            shell_error("%d: %m", fd);
        }
        fd = high;
    }
    if (flags & push_file_new_source) {
        new_source();
    } else if (current_input->descriptor > 0) {
        close(current_input->descriptor);
    }
    attach_descriptor(fd);
    interrupts_on();
    return fd;
}

// The source takes over fd, and pop_source closes it.
void push_fd_source(int fd) {
    new_source();
    attach_descriptor(fd);
}

// The text is not copied, so it must stay valid until the source is popped.
void push_string(const char* text) {
    new_source();
    next_char = text;
    left_in_line = static_cast<int>(strlen(text));
    left_in_buffer = 0;
    current_line = 1;
}

// Does nothing on the bottom source. Pushed texts go first, because popping them writes the
// globals that are then reloaded from the previous source.
void pop_source() {
    input_file* source = current_input;
    if (!source->previous) return;
    interrupts_off();
    while (source->string_pushes) pop_alias_text();
    if (source->descriptor >= 0) close(source->descriptor);
    free(source->buffer);
    current_input = source->previous;
    free(source);
    current_line = current_input->line_number;
    left_in_line = current_input->saved_left_in_line;
    left_in_buffer = current_input->saved_left_in_buffer;
    next_char = current_input->saved_next;
    interrupts_on();
}

void pop_all_sources() {
    while (current_input->previous) pop_source();
}

void drop_input_sources_for_child() {
    pop_all_sources();
    while (current_input->string_pushes) pop_alias_text();
    // A script read from a file: the child reads descriptor 0 if at all.
    if (standard_input_source.descriptor > 0) {
        // Zeroing the counters along with the descriptor keeps the child from running script lines
        // the parent had already buffered.
        close(standard_input_source.descriptor);
        standard_input_source.descriptor = 0;
        left_in_line = 0;
        left_in_buffer = 0;
    }
}

void release_input() {
    pop_all_sources();
    while (current_input->string_pushes) pop_alias_text();
    release_line_history(&console_editor);
}

// Reading continues in text, which is not copied, and pop_alias_text later returns to the saved
// position. A null alias pushes plain text, which ends without a marker.
void push_alias_text(const char* text, alias_entry* alias) {
    interrupts_off();
    string_push* push;
    if (!current_input->string_pushes) {
        // The first level uses storage inside the source; only nested pushes need the heap.
        // pop_alias_text tells them apart by address.
        push = &current_input->first_push;
    } else {
        push = static_cast<string_push*>(malloc(sizeof(string_push)));
        if (!push) shell_error("memory exhausted");
    }
    push->previous = current_input->string_pushes;
    push->saved_next = next_char;
    push->saved_left_in_line = left_in_line;
    push->alias = alias;
    push->text = text;
    if (alias) alias->flags |= alias_in_use;
    current_input->string_pushes = push;
    next_char = text;
    left_in_line = static_cast<int>(strlen(text));
    interrupts_on();
}

void pop_alias_text() {
    interrupts_off();
    string_push* push = current_input->string_pushes;
    if (alias_entry* alias = push->alias) {
        // Looks at the last byte read, so it must come before next_char is restored and before the
        // alias may be freed. After an alias such as "nohup ", the next word can be an alias too.
        if (next_char > push->text && (next_char[-1] == ' ' || next_char[-1] == '\t'))
            alias_blank_continues = true;
        alias->flags &= ~alias_in_use;
        // An entry marked dead while its text was being read is freed only now.
        if (alias->flags & alias_dead) free_alias(alias);
    }
    next_char = push->saved_next;
    left_in_line = push->saved_left_in_line;
    current_input->string_pushes = push->previous;
    if (push != &current_input->first_push) free(push);
    interrupts_on();
}
