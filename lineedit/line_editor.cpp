// The interactive line editor: raw terminal input, one key at a time, with
// the screen kept in step by a model of the cursor's row and column.
#include "lineedit/line_editor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/io.h"
#include "core/text.h"
#include "lineedit/completion.h"

namespace {

constexpr char bell = 7;

// Set by the window-size handler; the key loop redraws.
volatile sig_atomic_t window_changed;

void note_window_change(int) { window_changed = 1; }

struct edit_session {
    line_editor_state* state;
    char* line;
    int length;
    int cursor;
    int max_length;
    const char* prompt;
    int prompt_length;
    int width;
    int column;      // of the screen cursor
    int row;         // below the prompt's first row
    bool last_key_was_tab;
    bool key_completed;  // the key just handled was a completion
    match_list matches;
};

void ring_bell() { putchar(bell); }

void measure_width(edit_session* s) {
    unsigned columns = 80;
    terminal_size(0, &columns, nullptr);
    s->width = columns;
}

// Prints one character at the screen cursor.  At the right margin the
// terminal is made to wrap now (a blank, then back over it), so the model
// and the screen agree on the row.
void emit_visible(edit_session* s, char ch) {
    putchar(ch);
    if (++s->column >= s->width) {
        s->column = 0;
        ++s->row;
        fputs(" \b", stdout);
    }
}

// The screen position of line offset `at`.
void position_of(const edit_session* s, int at, int* row, int* column) {
    int offset = s->prompt_length + at;
    *row = offset / s->width;
    *column = offset % s->width;
}

// Moves the screen cursor back by n places (the cursor field already holds
// the target).
void move_back(edit_session* s, int n) {
    if (n <= 0) return;
    if (n > s->column) {
        int row, column;
        position_of(s, s->cursor, &row, &column);
        printf("\r\33[%dA", s->row - row);
        // Terminals take a zero count as one: leave column 0 alone.
        if (column > 0) printf("\33[%dC", column);
        s->row = row;
        s->column = column;
    } else if (n > 4) {
        printf("\33[%uD", static_cast<unsigned>(n));
        s->column -= n;
    } else {
        for (int i = 0; i < n; ++i) putchar('\b');
        s->column -= n;
    }
}

void move_left(edit_session* s, int n) {
    if (n > s->cursor) n = s->cursor;
    s->cursor -= n;
    move_back(s, n);
}

void move_right(edit_session* s) {
    if (s->cursor >= s->length) return;
    emit_visible(s, s->line[s->cursor++]);
}

void move_to_end(edit_session* s) {
    while (s->cursor < s->length) move_right(s);
}

// Re-prints from the cursor to the end of the line, plus `blanks` blanks
// over what was there, then goes back to the cursor.
void reprint_tail(edit_session* s, int blanks) {
    int at = s->cursor;
    for (int i = at; i < s->length; ++i) emit_visible(s, s->line[i]);
    for (int i = 0; i < blanks; ++i) emit_visible(s, ' ');
    int printed = s->length - at + blanks;
    s->cursor = at;
    move_back(s, printed);
}

// Prompt and line from the start, the rest of the screen cleared, the
// cursor put at `cursor`.
void redraw(edit_session* s, int cursor) {
    if (s->row > 0) printf("\33[%dA", s->row);
    putchar('\r');
    fputs(s->prompt, stdout);
    s->row = s->prompt_length / s->width;
    s->column = s->prompt_length % s->width;
    for (int i = 0; i < s->length; ++i) emit_visible(s, s->line[i]);
    fputs("\33[J", stdout);
    s->cursor = s->length;
    move_left(s, s->length - cursor);
}

void delete_under_cursor(edit_session* s) {
    if (s->cursor >= s->length) return;
    memmove(s->line + s->cursor, s->line + s->cursor + 1, s->length - s->cursor - 1);
    --s->length;
    reprint_tail(s, 1);
}

void delete_before_cursor(edit_session* s) {
    if (s->cursor == 0) return;
    move_left(s, 1);
    delete_under_cursor(s);
}

void delete_word_before_cursor(edit_session* s) {
    while (s->cursor > 0 && isspace(static_cast<unsigned char>(s->line[s->cursor - 1])))
        delete_before_cursor(s);
    while (s->cursor > 0 && !isspace(static_cast<unsigned char>(s->line[s->cursor - 1])))
        delete_before_cursor(s);
}

void insert_char(edit_session* s, char ch) {
    if (s->length >= s->max_length) return;
    memmove(s->line + s->cursor + 1, s->line + s->cursor, s->length - s->cursor);
    s->line[s->cursor] = ch;
    ++s->length;
    emit_visible(s, s->line[s->cursor++]);
    if (s->cursor < s->length) reprint_tail(s, 0);
}

void finish_screen_line(edit_session* s) {
    move_to_end(s);
    if (s->column != 0) putchar('\n');
    s->row = 0;
    s->column = 0;
}

// History.

bool keeps_history(const edit_session* s) {
    return s->state && (s->state->edit_flags & edit_keep_history);
}

// Leaving a line while browsing keeps its edit in its slot (an empty edit
// of a remembered line does not wipe it).
void store_edited_line(edit_session* s) {
    char*& slot = s->state->history[s->state->history_position];
    if (s->length == 0 && slot) return;
    free(slot);
    slot = strndup(s->line, s->length);
}

void load_history_line(edit_session* s) {
    const char* text = s->state->history[s->state->history_position];
    int n = text ? strlen(text) : 0;
    if (n > s->max_length) n = s->max_length;
    memcpy(s->line, text ? text : "", n);
    s->length = n;
    redraw(s, n);
}

void browse_history(edit_session* s, int step) {
    line_editor_state* st = s->state;
    int target = st->history_position + step;
    if (!keeps_history(s) || target < 0 || target > st->history_count) {
        ring_bell();
        return;
    }
    store_edited_line(s);
    st->history_position = target;
    load_history_line(s);
}

void remember_text(line_editor_state* st, const char* text, int length) {
    for (int i = st->history_count; i <= edit_history_lines; ++i) {
        free(st->history[i]);
        st->history[i] = nullptr;
    }
    if (st->history_count == edit_history_lines) {
        free(st->history[0]);
        memmove(st->history, st->history + 1, (edit_history_lines - 1) * sizeof(char*));
        st->history[--st->history_count] = nullptr;
    }
    st->history[st->history_count++] = strndup(text, length);
    st->history_position = st->history_count;
}

void remember_line(edit_session* s) { remember_text(s->state, s->line, s->length); }

// Completion.

void show_name(const char* name) {
    for (const char* p = name; *p; ++p) putchar(isprint(static_cast<unsigned char>(*p)) ? *p : '?');
}

void list_matches(edit_session* s) {
    int cursor = s->cursor;
    finish_screen_line(s);
    int longest = 0;
    for (int i = 0; i < s->matches.count; ++i) {
        int n = strlen(s->matches.names[i]);
        if (n > longest) longest = n;
    }
    int column_width = longest + 2;
    int columns = s->width / column_width;
    if (columns < 2) columns = 1;
    int rows = s->matches.count / columns + (s->matches.count % columns ? 1 : 0);
    for (int r = 0; r < rows; ++r) {
        for (int i = r; i < s->matches.count; i += rows) {
            show_name(s->matches.names[i]);
            if (i + rows < s->matches.count)
                printf("%*s", column_width - static_cast<int>(strlen(s->matches.names[i])), "");
        }
        putchar('\n');
    }
    redraw(s, cursor);
}

// Puts `text` in place of the line's bytes from `start` to the cursor, if
// the line still fits its buffer; the bell otherwise.
void replace_word(edit_session* s, int start, const char* text) {
    int n = strlen(text);
    int tail = s->length - s->cursor;
    if (start + n + tail > s->max_length) {
        ring_bell();
        return;
    }
    memmove(s->line + start + n, s->line + s->cursor, tail);
    memcpy(s->line + start, text, n);
    s->length = start + n + tail;
    redraw(s, start + n);
}

void complete(edit_session* s) {
    s->key_completed = true;
    if (s->last_key_was_tab && s->matches.count > 0) {
        list_matches(s);
        return;
    }
    s->last_key_was_tab = true;
    release_matches(&s->matches);
    s->line[s->length] = 0;
    completion_word word = find_completion_word(s->line, s->cursor);
    const char* path = s->state->edit_flags & edit_use_search_path ? s->state->search_path : nullptr;
    s->matches = collect_matches(word, path);
    char* insertion = nullptr;
    if (s->matches.count == 1) {
        const char* name = s->matches.names[0];
        char* escaped = escape_for_shell(name);
        insertion = checked_format("%s%s", escaped, ends_with_char(name, '/') ? "" : " ");
        free(escaped);
        s->last_key_was_tab = false;
    } else {
        ring_bell();
        int common = common_prefix_length(s->matches);
        if (common > 0) {
            char* prefix = strndup(s->matches.names[0], common);
            if (prefix) insertion = escape_for_shell(prefix);
            free(prefix);
        }
    }
    if (insertion) replace_word(s, word.start, insertion);
    free(insertion);
    free(word.text);
}

// Input.

// One byte from descriptor 0.  SIGWINCH is blocked outside the wait, so a
// change that comes before the wait is seen by it and redrawn here, never in
// the handler.
int read_key(edit_session* s, const sigset_t* wait_mask, unsigned char* key) {
    for (;;) {
        if (window_changed) {
            window_changed = 0;
            measure_width(s);
            int row, column;
            position_of(s, s->cursor, &row, &column);
            if (row > s->row) s->row = row;
            redraw(s, s->cursor);
        }
        fflush(stdout);
        struct pollfd pfd = {0, POLLIN, 0};
        int ready = ppoll(&pfd, 1, nullptr, wait_mask);
        if (ready < 0 && errno == EINTR) continue;
        ssize_t n = read(0, key, 1);
        if (n == 1) return 1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0) errno = 0;   // the terminal hung up: plain end of input
        return -1;
    }
}

enum class key_result { go_on, enter, interrupt, end_of_input, read_failed };

key_result handle_escape(edit_session* s, const sigset_t* wait_mask) {
    unsigned char c;
    if (read_key(s, wait_mask, &c) < 0) return key_result::read_failed;
    if (c == '\t') {
        if (s->state && (s->state->edit_flags & edit_complete_names)) complete(s);
        return key_result::go_on;
    }
    if (c == '[' || c == 'O') {
        if (read_key(s, wait_mask, &c) < 0) return key_result::read_failed;
    }
    int number = 0;
    if (c >= '1' && c <= '9') {
        number = c - '0';
        unsigned char tilde;
        if (read_key(s, wait_mask, &tilde) < 0) return key_result::read_failed;
        if (tilde != '~') {
            ring_bell();
            return key_result::go_on;
        }
    }
    if (number == 0 && c == 'A') browse_history(s, -1);
    else if (number == 0 && c == 'B') browse_history(s, +1);
    else if (number == 0 && c == 'C') move_right(s);
    else if (number == 0 && c == 'D') move_left(s, 1);
    else if ((number == 0 && c == 'H') || number == 1 || number == 7) move_left(s, s->cursor);
    else if ((number == 0 && c == 'F') || number == 4 || number == 8) move_to_end(s);
    else if (number == 3) delete_under_cursor(s);
    else ring_bell();
    return key_result::go_on;
}

key_result handle_key(edit_session* s, unsigned char c, const sigset_t* wait_mask) {
    switch (c) {
    case 3:
        finish_screen_line(s);
        return key_result::interrupt;
    case 4:
        if (s->length == 0) {
            errno = 0;
            return key_result::end_of_input;
        }
        delete_under_cursor(s);
        return key_result::go_on;
    case 8:
    case 127:
        delete_before_cursor(s);
        return key_result::go_on;
    case 10:
    case 13:
        finish_screen_line(s);
        return key_result::enter;
    case 14:
        browse_history(s, +1);
        return key_result::go_on;
    case 16:
        browse_history(s, -1);
        return key_result::go_on;
    case 23:
        delete_word_before_cursor(s);
        return key_result::go_on;
    case 9:
        if (s->state && (s->state->edit_flags & edit_complete_names)) complete(s);
        return key_result::go_on;
    case 27:
        return handle_escape(s, wait_mask);
    default:
        if (c >= 32 && c != 155) insert_char(s, c);
        return key_result::go_on;
    }
}

// Without a terminal that echoes: the prompt, then a plain line, read a
// byte at a time so nothing after it is taken from the descriptor.
int read_plain_line(const char* prompt, char* buffer, int size) {
    fputs(prompt, stdout);
    fflush(stdout);
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t got = read_retry(0, &c, 1);
        if (got == 0) errno = 0;
        if (got != 1) break;
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = 0;
    return n > 0 ? n : -1;
}

line_editor_state no_state;

// What was typed before the prompt came stays with the terminal's own line
// editing: whole lines, or the end-of-input key, which raw mode would turn
// into a NUL byte.  Returns -2 when nothing complete is waiting.
int read_typed_ahead(const char* prompt, char* buffer, int size, line_editor_state* state) {
    struct pollfd pfd = {0, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLIN)) return -2;
    fputs(prompt, stdout);
    fflush(stdout);
    ssize_t n = read(0, buffer, size - 1);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? -2 : -1;
    if (n == 0) {
        errno = 0;
        return -1;
    }
    buffer[n] = 0;
    if (state && (state->edit_flags & edit_keep_history))
        remember_text(state, buffer, buffer[n - 1] == '\n' ? n - 1 : n);
    return static_cast<int>(n);
}

}  // namespace

int read_edited_line(const char* prompt, char* buffer, int size, line_editor_state* state) {
    struct termios saved;
    if (tcgetattr(0, &saved) != 0 || !(saved.c_lflag & ECHO))
        return read_plain_line(prompt, buffer, size);
    if (saved.c_lflag & ICANON) {
        int early = read_typed_ahead(prompt, buffer, size, state);
        if (early != -2) return early;
    }

    struct termios raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    raw.c_cc[VINTR] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);

    sigset_t winch, caller_mask, wait_mask;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    sigprocmask(SIG_BLOCK, &winch, &caller_mask);
    wait_mask = caller_mask;
    sigdelset(&wait_mask, SIGWINCH);
    struct sigaction on_winch = {}, previous;
    on_winch.sa_handler = note_window_change;
    sigemptyset(&on_winch.sa_mask);
    sigaction(SIGWINCH, &on_winch, &previous);
    window_changed = 0;

    edit_session s = {};
    s.state = state ? state : &no_state;
    s.line = buffer;
    s.max_length = size - 2 < 1022 ? size - 2 : 1022;
    s.prompt = prompt;
    s.prompt_length = strlen(prompt);
    measure_width(&s);
    fputs(prompt, stdout);
    s.column = s.prompt_length;

    key_result result = key_result::go_on;
    while (result == key_result::go_on) {
        unsigned char c;
        if (read_key(&s, &wait_mask, &c) < 0) {
            result = key_result::read_failed;
            break;
        }
        s.key_completed = false;
        result = handle_key(&s, c, &wait_mask);
        if (!s.key_completed) s.last_key_was_tab = false;
    }
    int saved_errno = errno;

    int status = -1;
    if (result == key_result::enter) {
        status = s.length + 1;
    } else if (result == key_result::interrupt) {
        status = 0;
    }
    if (status != 0 && keeps_history(&s)) remember_line(&s);
    if (status > 0) {
        buffer[s.length] = '\n';
        buffer[s.length + 1] = 0;
    } else if (status < 0) {
        buffer[0] = 0;
    }

    release_matches(&s.matches);
    tcsetattr(0, TCSANOW, &saved);
    sigaction(SIGWINCH, &previous, nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    fflush(stdout);
    errno = saved_errno;
    return status;
}

void release_line_history(line_editor_state* state) {
    for (char*& line : state->history) {
        free(line);
        line = nullptr;
    }
    state->history_count = state->history_position = 0;
}
