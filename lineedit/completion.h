#pragma once
// Tab completion for the line editor: which word is being completed, and
// which command, file or directory names match it.

enum class completion_kind { command, file, directory };

// The word before the cursor as the shell will read it (quotes and
// backslashes taken out), where it starts in the line and how to complete it.
struct completion_word {
    completion_kind kind;
    int start;     // first byte of the line the word covers (quotes included)
    char* text;    // malloc'd
};

completion_word find_completion_word(const char* line, int cursor);

struct match_list {
    char** names;  // sorted in byte order, no duplicates; each malloc'd
    int count;
};

// search_path: directories for command names ("a:b"); null means PATH.
match_list collect_matches(const completion_word& word, const char* search_path);
void release_matches(match_list* matches);
// Length of the prefix all matches share.
int common_prefix_length(const match_list& matches);

// A fresh text with a backslash before every character the shell would
// otherwise take as syntax or a blank.
char* escape_for_shell(const char* text);
