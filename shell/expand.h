#pragma once
// Word expansion: tilde, parameters, command substitution, arithmetic, then
// field splitting, pathname expansion and quote removal.
#include "shell/nodes.h"

enum : int {
    expand_full = 0x1,               // split, glob, remove quoting
    expand_tilde = 0x2,              // tilde at the start of the word
    expand_assignment_tilde = 0x4,   // also after the first "=" and every ":"
    expand_redirect = 0x8,           // remove quoting, one field
    expand_pattern = 0x10,           // quoted characters stay escaped
    expand_record = 0x20,            // for-loop lists
    expand_split_plain = 0x80,       // plain text is split too (unquoted ${x-w})
    expand_quoted_word = 0x100,      // inside double quotes (quoted ${x-w})
};

struct field {
    field* next;
    char* text;
};

struct field_list {
    field* head;
    field** tail;
    int count;
};
inline void init_field_list(field_list* list) {
    list->head = nullptr;
    list->tail = &list->head;
    list->count = 0;
}

// Appends the fields of one word (stack strings).  Without a list the result
// stays in the growing string and the end of it is returned (here-document
// bodies); with a list the return value is null.
char* expand_word(word_node* word, field_list* fields, int modes);
// The scan alone over a text with no substitutions; the end of the result.
char* expand_text(const char* text, int modes);
bool case_pattern_matches(word_node* pattern, const char* subject);

// Deletes ctl_escape (keeping the byte after it) and ctl_quote_mark, in place.
char* remove_quoting(char* text, int flags);
// The same, writing a backslash before each escaped character but "/".
char* prepare_pattern(const char* text, bool quoted);

// Status of the latest command substitution of the current simple command.
extern int last_substitution_status;
