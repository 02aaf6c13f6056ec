#pragma once
// The lexer and parser: one command line at a time from the input sources
// into a tree of shell/nodes.h on the stack.  Syntax errors are shell errors
// "syntax error: ...".
#include "shell/nodes.h"

enum token : int {
    tok_end_of_file = 0,
    tok_newline = 1,
    tok_redirection = 2,
    tok_word = 3,
    tok_semicolon = 4,
    tok_ampersand = 5,
    tok_and = 6,          // &&
    tok_or = 7,           // ||
    tok_pipe = 8,
    tok_left_paren = 9,
    tok_right_paren = 10,
    tok_double_semicolon = 11,
    tok_backquote = 12,
    // keywords, in byte order of their names
    tok_bang = 13,
    tok_case = 14,
    tok_do = 15,
    tok_done = 16,
    tok_elif = 17,
    tok_else = 18,
    tok_esac = 19,
    tok_fi = 20,
    tok_for = 21,
    tok_if = 22,
    tok_in = 23,
    tok_then = 24,
    tok_until = 25,
    tok_while = 26,
    tok_left_brace = 27,
    tok_right_brace = 28,
};

// parse_command_line's answer at the end of input.
extern node* const end_of_file_tree;

// One command line: the tree, null for an empty line, or end_of_file_tree.
node* parse_command_line(bool interactive);

// Clears push-back, check flags and pending here-documents (after an error).
void reset_parser_state();

// The line on which the current token began.
extern int command_start_line;

const char* token_display_name(int token);
bool is_keyword(const char* text);

// Parse-depth bound: nesting beyond it is a clear shell error, not a crash.
inline constexpr int max_parse_depth = 1000;
