// The stack allocator and the growing string.
#include "core/io.h"
#include "shell/memory.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include "shell/errors.h"

alloc_stack_state alloc_stack = {
    &alloc_stack.first_block, nullptr, alloc_stack.first_block.data,
    alloc_stack.first_block.data + minimum_stack_block, minimum_stack_block, -1, {}};

namespace {

constexpr size_t block_header = offsetof(stack_block, data);

// A block's data area through the block's address: later blocks are larger
// than the declared array, and indexing the array past it is undefined.
char* data_of(stack_block* block) {
    return reinterpret_cast<char*>(block) + block_header;
}

size_t round_up(size_t size) {
    if (size > SIZE_MAX - 7) shell_error("memory exhausted");
    return (size + 7) & ~size_t{7};
}

// One block of the smallest size is kept when a mark is popped: most
// commands need one block beyond the first, and the next command takes it
// back instead of calling malloc and free every time.
stack_block* spare_block;

stack_block* new_block(size_t data_size) {
    if (data_size > SIZE_MAX - block_header) shell_error("memory exhausted");
    interrupts_off();
    stack_block* block;
    if (data_size == minimum_stack_block && spare_block) {
        block = spare_block;
        spare_block = nullptr;
    } else {
        block = static_cast<stack_block*>(malloc(block_header + data_size));
        if (!block) shell_error("memory exhausted");
    }
    block->size = data_size;
    block->previous = alloc_stack.current_block;
    alloc_stack.current_block = block;
    alloc_stack.top = block->data;
    alloc_stack.bytes_left = data_size;
    alloc_stack.string_end = data_of(block) + data_size;
    interrupts_on();
    return block;
}

// Room for a string that has outgrown the current block; returns the new
// position of the string's end (the string keeps its offset from top).
char* grow_stack_block() {
    size_t used = static_cast<size_t>(alloc_stack.string_end - alloc_stack.top);
    size_t new_size = used * 2;
    if (used != 0 && new_size / 2 != used) shell_error("memory exhausted");
    if (new_size < 128) new_size += 128;
    stack_block* block = alloc_stack.current_block;
    if (alloc_stack.top == block->data && block != &alloc_stack.first_block) {
        if (new_size > SIZE_MAX - block_header) shell_error("memory exhausted");
        interrupts_off();
        auto* moved = static_cast<stack_block*>(realloc(block, block_header + new_size));
        if (!moved) shell_error("memory exhausted");
        moved->size = new_size;
        alloc_stack.current_block = moved;
        alloc_stack.top = moved->data;
        alloc_stack.bytes_left = new_size;
        alloc_stack.string_end = data_of(moved) + new_size;
        // Marks set while this block was newest name its old address.
        for (stack_mark* mark = alloc_stack.mark_list; mark && mark->block == block;
             mark = mark->next_mark) {
            mark->block = moved;
            mark->top = moved->data;
            mark->bytes_left = new_size;
        }
        interrupts_on();
        return data_of(moved) + used;
    }
    const char* old = alloc_stack.top;
    char* fresh = static_cast<char*>(stack_alloc(new_size));
    memcpy(fresh, old, used);
    // Give the area back to the free space: the string is built at top.
    alloc_stack.top = fresh;
    alloc_stack.bytes_left += new_size;
    alloc_stack.string_end = fresh + alloc_stack.bytes_left;
    return fresh + used;
}

}  // namespace

void* stack_alloc(size_t size) {
    size = round_up(size);
    if (alloc_stack.bytes_left < size)
        new_block(size > minimum_stack_block ? size : minimum_stack_block);
    char* result = alloc_stack.top;
    alloc_stack.top += size;
    alloc_stack.bytes_left -= size;
    return result;
}

char* stack_strndup(const char* text, size_t length) {
    auto* copy = static_cast<char*>(stack_alloc(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char* stack_strdup(const char* text) { return stack_strndup(text, strlen(text)); }

void stack_release(void* pointer) {
    char* p = static_cast<char*>(pointer);
    alloc_stack.bytes_left += static_cast<size_t>(alloc_stack.top - p);
    alloc_stack.top = p;
}

void set_stack_mark(stack_mark* mark) {
    mark->block = alloc_stack.current_block;
    mark->top = alloc_stack.top;
    mark->bytes_left = alloc_stack.bytes_left;
    mark->next_mark = alloc_stack.mark_list;
    alloc_stack.mark_list = mark;
}

void pop_stack_mark(stack_mark* mark) {
    interrupts_off();
    alloc_stack.mark_list = mark->next_mark;
    while (alloc_stack.current_block != mark->block) {
        stack_block* block = alloc_stack.current_block;
        alloc_stack.current_block = block->previous;
        if (block->size == minimum_stack_block && !spare_block)
            spare_block = block;
        else
            free(block);
    }
    alloc_stack.top = mark->top;
    alloc_stack.bytes_left = mark->bytes_left;
    alloc_stack.string_end = mark->top + mark->bytes_left;
    // Not interrupts_on: a pop runs on the way out of an exception too.
    interrupt_suppress_count = interrupt_suppress_count - 1;
}

char* string_start() { return alloc_stack.top; }

char* grow_string() {
    if (alloc_stack.spill_descriptor >= 0 &&
        static_cast<size_t>(alloc_stack.string_end - alloc_stack.top) >= 1024) {
        size_t length = static_cast<size_t>(alloc_stack.string_end - alloc_stack.top);
        write_all(alloc_stack.spill_descriptor, alloc_stack.top, length);
        return alloc_stack.top;
    }
    return grow_stack_block();
}

char* ensure_string_space(size_t n, char* at) {
    while (static_cast<size_t>(alloc_stack.string_end - at) < n) {
        size_t offset = string_offset(at);
        grow_stack_block();
        at = string_at(offset);
    }
    return at;
}

char* put_string_bytes(const char* text, size_t length, char* at) {
    at = ensure_string_space(length, at);
    memcpy(at, text, length);
    return at + length;
}

char* put_string(const char* text, char* at) { return put_string_bytes(text, strlen(text), at); }

char* finish_string(char* end) {
    char* start = alloc_stack.top;
    size_t size = round_up(static_cast<size_t>(end - start));
    if (size > alloc_stack.bytes_left) size = alloc_stack.bytes_left;   // already within the block
    alloc_stack.top += size;
    alloc_stack.bytes_left -= size;
    return start;
}

void free_stack_blocks() {
    while (alloc_stack.current_block != &alloc_stack.first_block) {
        stack_block* block = alloc_stack.current_block;
        alloc_stack.current_block = block->previous;
        free(block);
    }
    free(spare_block);
    spare_block = nullptr;
    alloc_stack.top = alloc_stack.first_block.data;
    alloc_stack.bytes_left = minimum_stack_block;
    alloc_stack.string_end = alloc_stack.top + minimum_stack_block;
    alloc_stack.mark_list = nullptr;
}
