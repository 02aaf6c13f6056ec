#pragma once
// The shell's stack allocator: everything that lives for one command (the
// parse tree, word texts, expanded fields) is carved from a chain of blocks
// and released in one step by popping a mark.  Contents must be trivially
// destructible: nothing on the stack is ever destroyed, only forgotten.
#include <cstddef>
#include <cstdint>

inline constexpr size_t minimum_stack_block = 504;

struct stack_block {
    stack_block* previous;
    size_t size;                                 // of the data area
    alignas(8) char data[minimum_stack_block];   // later blocks may be larger
};

struct stack_mark {
    stack_block* block;
    char* top;
    size_t bytes_left;
    stack_mark* next_mark;
};

struct alloc_stack_state {
    stack_block* current_block;
    stack_mark* mark_list;
    char* top;                // first free byte of the current block
    char* string_end;         // limit for a string grown in place
    size_t bytes_left;
    int spill_descriptor;     // >= 0: a long growing string is streamed out here
    stack_block first_block;  // never freed
};
extern alloc_stack_state alloc_stack;

// Allocation (sizes rounded up to 8; exhaustion raises "memory exhausted").
void* stack_alloc(size_t size);
char* stack_strdup(const char* text);
char* stack_strndup(const char* text, size_t length);
// Gives back everything from pointer (the newest allocation, or a point in
// the string being built) up to the top.
void stack_release(void* pointer);

void set_stack_mark(stack_mark* mark);
void pop_stack_mark(stack_mark* mark);

// A mark that pops itself when the scope ends, on every path out.
class stack_mark_scope {
public:
    stack_mark_scope() { set_stack_mark(&mark_); }
    ~stack_mark_scope() { pop_stack_mark(&mark_); }
    stack_mark_scope(const stack_mark_scope&) = delete;
    stack_mark_scope& operator=(const stack_mark_scope&) = delete;
    // Cut back to the mark and keep it set (one pass of a loop).
    void reset() {
        pop_stack_mark(&mark_);
        set_stack_mark(&mark_);
    }

private:
    stack_mark mark_;
};

// The growing string is built at alloc_stack.top without being allocated.
// A call that may grow moves the string: only the returned pointer (and
// offsets from string_start()) stay valid across it, never other pointers
// into the string.
char* string_start();
char* ensure_string_space(size_t n, char* at);
char* grow_string();   // returns the position just past the old bytes
char* put_string(const char* text, char* at);
char* put_string_bytes(const char* text, size_t length, char* at);
inline char* put_string_char(int c, char* at) {
    if (at == alloc_stack.string_end) at = grow_string();
    *at++ = static_cast<char>(c);
    return at;
}
// Claims the bytes from top to end (rounded up to 8) and returns their start.
char* finish_string(char* end);
inline size_t string_offset(const char* at) { return static_cast<size_t>(at - alloc_stack.top); }
inline char* string_at(size_t offset) { return alloc_stack.top + offset; }

// Releases every block above the first (exit path, for leak checking).
void free_stack_blocks();
