// The shell's stack allocator and growing string.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "shell/memory.h"

namespace {

// Every test runs between setting and popping one mark, so what it takes from the shared
// alloc_stack is given back.
class stack_test : public ::testing::Test {
protected:
    void SetUp() override { set_stack_mark(&mark_); }
    void TearDown() override { pop_stack_mark(&mark_); }

private:
    stack_mark mark_;
};

TEST_F(stack_test, sizes_round_to_eight_and_large_requests_get_their_own_block) {
    char* a = static_cast<char*>(stack_alloc(1));
    char* b = static_cast<char*>(stack_alloc(1));
    EXPECT_EQ(b - a, 8);
    stack_block* before = alloc_stack.current_block;
    // Asking for exactly bytes_left empties the block, which forces the 600-byte request into a
    // new one. That block is exactly as large as the request, so nothing is left over.
    stack_alloc(alloc_stack.bytes_left);   // nothing left in this block
    stack_alloc(600);
    EXPECT_NE(alloc_stack.current_block, before);
    EXPECT_EQ(alloc_stack.current_block->size, 600u);
    EXPECT_EQ(alloc_stack.bytes_left, 0u);
}

// With the block used up first, the room for the string can only come from growing.
TEST_F(stack_test, a_string_grown_from_no_room_gets_at_least_128_bytes) {
    stack_alloc(alloc_stack.bytes_left);
    char* at = grow_string();
    EXPECT_GE(alloc_stack.string_end - at, 128);
}

TEST_F(stack_test, a_long_string_keeps_its_bytes_across_moves_and_marks_pop_back) {
    std::string expected;
    {
        stack_mark_scope inner;
        char* at = string_start();
        // Growing may move the string, so the position must be taken from each put_string_char
        // call; an old pointer could refer to the former place.
        for (int i = 0; i < 20000; ++i) {
            char c = static_cast<char>('a' + i % 26);
            at = put_string_char(c, at);
            expected += c;
        }
        at = put_string_char('\0', at);
        char* text = finish_string(at);
        EXPECT_EQ(std::string(text), expected);
    }
    // The inner mark took every block it added with it.
    char* a = static_cast<char*>(stack_alloc(8));
    char* b = static_cast<char*>(stack_alloc(8));
    EXPECT_EQ(b - a, 8);
}

// Nobody reads until the writing is over, which works because 5000 bytes fit in a pipe's usual
// buffer.
TEST_F(stack_test, a_spilled_string_reaches_its_descriptor_complete_and_in_order) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    alloc_stack.spill_descriptor = ends[1];
    std::string expected;
    char* at = string_start();
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>('0' + i % 10);
        at = put_string_char(c, at);
        expected += c;
    }
    // What has not been spilled still lies between string_start() and at; writing it last keeps
    // the digits in order.
    ssize_t rest = at - string_start();
    ASSERT_EQ(write(ends[1], string_start(), rest), rest);
    alloc_stack.spill_descriptor = -1;
    // The read loop ends only at end of file, which needs the write end closed.
    close(ends[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    close(ends[0]);
    EXPECT_EQ(got, expected);
}

}  // namespace
