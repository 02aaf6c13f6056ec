#pragma once
// The command tree the parser builds and the evaluator walks.  Nodes and
// their texts live on the shell's stack (shell/memory.h) under the mark of
// the command being read; a function body is copied out into one heap block
// (copy_tree).  Every node starts with its kind; the kind picks the record.
#include <cstddef>
#include <cstdint>

enum class node_kind : uint8_t {
    simple_command = 0,
    pipeline = 1,
    redirected = 2,
    background = 3,
    subshell = 4,
    and_list = 5,
    or_list = 6,
    command_sequence = 7,
    if_clause = 8,
    while_loop = 9,
    until_loop = 10,
    for_loop = 11,
    case_clause = 12,
    case_item = 13,
    function_definition = 14,
    word = 15,
    redirect_output = 16,         // >
    redirect_clobber = 17,        // >|  (ignores noclobber)
    redirect_input = 18,          // <
    redirect_read_write = 19,     // <>
    redirect_append = 20,         // >>
    dup_output = 21,              // >&
    dup_input = 22,               // <&
    here_document_literal = 23,   // << with a quoted marker: body as written
    here_document_expanded = 24,  // << with a plain marker: body expanded
    not_command = 25,             // !
};

struct node {
    node_kind kind;
};

struct word_node;
struct redirection_node;

// A cell of a pipeline's command list or of a word's substitution trees.
struct node_list {
    node_list* next;
    node* item;
};

struct simple_command_node : node {
    int line;                     // where the command started (error messages)
    word_node* assignments;
    word_node* arguments;
    redirection_node* redirections;
};

struct pipeline_node : node {
    bool background;
    node_list* commands;
};

// redirected, background, subshell
struct redirected_node : node {
    node* command;
    redirection_node* redirections;
};

// and_list, or_list, command_sequence; while_loop and until_loop use
// left = condition, right = body.
struct binary_node : node {
    node* left;
    node* right;
};

struct if_node : node {
    node* test;
    node* then_part;
    node* else_part;   // an if_clause for elif, a list, or null
};

struct for_node : node {
    word_node* words;
    node* body;
    char* variable;
};

struct case_item_node : node {
    case_item_node* next;
    word_node* patterns;
    node* body;
};

struct case_node : node {
    word_node* subject;
    case_item_node* items;
};

struct function_node : node {
    node* body;
    char* name;
    node_list* substitutions;
};

// Text in the internal encoding below; its command substitutions, in order.
struct word_node : node {
    word_node* next;
    char* text;
    node_list* substitutions;
};

// All redirection kinds.  Files: target = the word, expanded = its expansion
// (set by expand_redirections).  Duplications: duplicate = the descriptor to
// copy (-1 closes), target = the word when it was not a digit or "-".
// Here-documents: target = the body word.
struct redirection_node : node {
    redirection_node* next;
    int fd;
    int duplicate;
    word_node* target;
    char* expanded;
};

struct not_node : node {
    node* command;
};

inline bool is_redirection_kind(node_kind k) {
    return k >= node_kind::redirect_output && k <= node_kind::here_document_expanded;
}

// Control bytes inside word text.
inline constexpr char ctl_escape = '\x81';          // next byte is literal
inline constexpr char ctl_variable = '\x82';        // type byte, name, "=", operand...
inline constexpr char ctl_end_variable = '\x83';
inline constexpr char ctl_command = '\x84';         // command substitution, unquoted
inline constexpr char ctl_command_quoted = '\x85';  // inside double quotes
inline constexpr char ctl_arith = '\x86';           // then '"' inside double quotes, else ' '
inline constexpr char ctl_end_arith = '\x87';
inline constexpr char ctl_quote_mark = '\x88';
inline bool is_control_byte(int c) {
    unsigned u = static_cast<unsigned char>(c);
    return u >= 0x81 && u <= 0x88;
}

// The type byte after ctl_variable.
enum : uint8_t {
    var_type_plain = 1,        // $x ${x}
    var_type_default = 2,      // ${x-w}
    var_type_alternative = 3,  // ${x+w}
    var_type_error = 4,        // ${x?w}
    var_type_assign = 5,       // ${x=w}
    var_type_trim_right = 6,   // ${x%w}
    var_type_trim_right_longest = 7,
    var_type_trim_left = 8,    // ${x#w}
    var_type_trim_left_longest = 9,
    var_type_length = 10,      // ${#x}
    var_type_mask = 0x0f,
    var_type_colon = 0x10,     // written with ":": empty counts as unset
    var_type_quoted = 0x80,    // inside double quotes or arithmetic
};

// Copies a tree into one heap block (nodes first, then their texts) for a
// function body; size_of_tree gives the bytes copy_tree needs.
size_t size_of_tree(const node* tree);
node* copy_tree(const node* tree, void* block, size_t size);
