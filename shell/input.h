#pragma once
// The stack of input sources the lexer reads: standard input at the bottom,
// script and dot files, strings (eval, -c, traps), and alias texts pushed in
// front of the current position.  Characters travel as ints: a byte is its
// value as a signed char; two values lie beyond every byte.
#include <cstddef>

struct alias_entry;

inline constexpr int end_of_input = -130;
inline constexpr int end_of_alias = -129;
inline constexpr size_t input_buffer_size = 4097;

struct string_push {
    string_push* previous;
    const char* saved_next;
    int saved_left_in_line;
    alias_entry* alias;
    const char* text;
};

struct input_file {
    input_file* previous;
    int line_number;
    int descriptor;   // -1 for a string source
    int saved_left_in_line;
    int saved_left_in_buffer;
    const char* saved_next;
    char* buffer;     // heap, input_buffer_size bytes; null for strings
    string_push* string_pushes;
    string_push first_push;
};

// The active source's counters.
extern int left_in_line;     // -99: end of input reached
extern int left_in_buffer;
extern const char* next_char;
extern int current_line;
extern input_file* current_input;

// Prompting (the interactive reader).
extern const char* prompt_text;
extern bool prompt_wanted;
extern bool prompt_needed;
void select_prompt(int which);   // 1 PS1, 2 PS2, else none

int refill();
inline int read_char() {
    if (--left_in_line >= 0) return static_cast<signed char>(*next_char++);
    return refill();
}
int read_char_skip_alias_end();
inline void unread_char() {
    ++left_in_line;
    --next_char;
}

enum : int { push_file_new_source = 1, push_file_missing_ok = 2 };
int push_file(const char* path, int flags);   // descriptor, or -1 (missing, flag 2)
void push_fd_source(int fd);                  // a new source on an open descriptor (>= 10)
void push_string(const char* text);
void pop_source();
void pop_all_sources();
bool reading_standard_input();
// Lets the next read of an interactive standard input go to the terminal
// again after its end-of-input key.
void resume_after_end_of_input();
// The current source has delivered its end of input.
bool input_at_end();   // the current source is the standard-input source
// In a forked child: drop every pushed source and close a script descriptor,
// so that the child reads descriptor 0 if it reads at all.
void drop_input_sources_for_child();
// Frees the permanent source's heap parts (exit path).
void release_input();

// Set when an alias text ending in a blank was popped: the next word is
// checked for an alias too.  The lexer consumes it.
extern bool alias_blank_continues;
void push_alias_text(const char* text, alias_entry* alias);
void pop_alias_text();

// Pops the source pushed in its scope on every path out.
class input_source_guard {
public:
    input_source_guard() : source_(current_input) {}
    ~input_source_guard() {
        while (current_input != source_ && current_input->previous) pop_source();
    }
    input_source_guard(const input_source_guard&) = delete;
    input_source_guard& operator=(const input_source_guard&) = delete;

private:
    input_file* source_;
};

// The line-editor seam: an interactive shell reads its lines through this.
// Result: bytes read, 0 for the interrupt key, -1 with errno 0 at the end.
int read_interactive_line(char* buffer, int size);
