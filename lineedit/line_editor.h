#pragma once
// Terminal line input for the interactive shell: in-place editing, a small
// history and Tab completion of command and file names, drawn with a few
// VT100 sequences.  Without a terminal (or with echo off) it falls back to a
// plain line read.

// Bits of `edit_flags`; the shell uses all three (37 with the history bit).
enum : unsigned {
    edit_keep_history = 1,
    edit_complete_names = 4,
    edit_use_search_path = 32,
};

constexpr int edit_history_lines = 15;

// Owned by the caller, zero-filled at first; keeps the history between calls.
struct line_editor_state {
    unsigned edit_flags;
    const char* search_path;   // directories for command completion, "a:b:c"
    int history_count;         // 0 to edit_history_lines
    int history_position;      // 0 to history_count
    // Remembered lines oldest first; the slot at history_count holds the line
    // being edited while the history is browsed.  malloc'd.
    char* history[edit_history_lines + 1];
};

// Reads one line from descriptor 0 into buffer (size bytes, at least 3).
// Returns the byte count after Enter (the line, "\n" and a NUL), 0 after
// Ctrl-C, -1 at the end of input (Ctrl-D on an empty line leaves errno 0; a
// failed read leaves its errno).  state may be null: no history, no
// completion.
int read_edited_line(const char* prompt, char* buffer, int size, line_editor_state* state);

// Frees the remembered lines.
void release_line_history(line_editor_state* state);
