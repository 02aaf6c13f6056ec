// Tab completion: cutting the line down to the word under completion, and
// reading the directories that can complete it.
#include "lineedit/completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/text.h"

namespace {

// One character of the text before the cursor, after quote removal.
struct marked_char {
    char ch;
    bool quoted;
    int origin;    // where its spelling starts in the line (a backslash, say)
};

struct marked_text {
    marked_char* chars;
    int length;
};

// A backslash quotes the next character and goes; quote characters stay (as
// plain characters) and quote what they enclose, "$" excepted.
marked_text mark_quoting(const char* line, int cursor) {
    marked_text out{static_cast<marked_char*>(checked_alloc((cursor + 1) * sizeof(marked_char))),
                    0};
    char open_quote = 0;
    for (int i = 0; i < cursor; ++i) {
        char c = line[i];
        if (open_quote) {
            bool closes = c == open_quote;
            if (closes) open_quote = 0;
            out.chars[out.length++] = {c, !closes && c != '$', i};
        } else if (c == '\\' && i + 1 < cursor) {
            out.chars[out.length++] = {line[i + 1], true, i};
            ++i;
        } else {
            if (c == '\'' || c == '"') open_quote = c;
            out.chars[out.length++] = {c, false, i};
        }
    }
    return out;
}

bool plain_is(const marked_char& m, char c) { return !m.quoted && m.ch == c; }

void drop_front(marked_text* t, int count) {
    memmove(t->chars, t->chars + count, (t->length - count) * sizeof(marked_char));
    t->length -= count;
}

void drop_at(marked_text* t, int index) {
    memmove(t->chars + index, t->chars + index + 1,
            (t->length - index - 1) * sizeof(marked_char));
    --t->length;
}

// Everything up to and including the last ";", "&" or "|" that separates
// commands ("&" and "|" after ">", and "&" after "<", are redirections).
void drop_before_last_separator(marked_text* t) {
    int cut = -1;
    for (int i = 0; i < t->length; ++i) {
        const marked_char& m = t->chars[i];
        if (m.quoted) continue;
        bool after_gt = i > 0 && plain_is(t->chars[i - 1], '>');
        bool after_lt = i > 0 && plain_is(t->chars[i - 1], '<');
        if (m.ch == ';' || (m.ch == '&' && !after_gt && !after_lt) || (m.ch == '|' && !after_gt))
            cut = i;
    }
    if (cut >= 0) drop_front(t, cut + 1);
}

// Text between a pair of backquotes is a finished command; an unpaired one
// starts the command being completed.
void drop_backquoted(marked_text* t) {
    for (;;) {
        int open = -1, close = -1;
        for (int i = 0; i < t->length && close < 0; ++i) {
            if (!plain_is(t->chars[i], '`')) continue;
            if (open < 0) open = i;
            else close = i;
        }
        if (open < 0) return;
        if (close < 0) {
            drop_front(t, open + 1);
            return;
        }
        memmove(t->chars + open, t->chars + close + 1,
                (t->length - close - 1) * sizeof(marked_char));
        t->length -= close + 1 - open;
    }
}

void drop_grouping(marked_text* t) {
    int openers = 0;
    for (int i = 0; i < t->length;) {
        if (plain_is(t->chars[i], '(') || plain_is(t->chars[i], '{')) {
            ++openers;
            drop_at(t, i);
        } else if (openers > 0 && (plain_is(t->chars[i], ')') || plain_is(t->chars[i], '}'))) {
            --openers;
            drop_at(t, i);
        } else {
            ++i;
        }
    }
}

bool is_plain_blank(const marked_char& m) { return plain_is(m, ' ') || plain_is(m, '\t'); }

completion_kind kind_of(const marked_text& t) {
    bool redirected = false;
    int blanks = 0;
    completion_kind kind = completion_kind::command;
    bool starts_with_cd = t.length >= 2 && t.chars[0].ch == 'c' && t.chars[1].ch == 'd';
    for (int i = 0; i < t.length; ++i) {
        const marked_char& m = t.chars[i];
        if (plain_is(m, '<') || plain_is(m, '>')) {
            redirected = true;
            kind = completion_kind::file;
        } else if (is_plain_blank(m)) {
            ++blanks;
            if (blanks == 1 && !redirected)
                kind = starts_with_cd ? completion_kind::directory : completion_kind::file;
            else
                kind = completion_kind::file;
        }
    }
    return kind;
}

int word_begin(const marked_text& t) {
    int begin = 0;
    for (int i = 0; i < t.length; ++i) {
        const marked_char& m = t.chars[i];
        if (m.quoted) continue;
        if (m.ch == ' ' || m.ch == '\t' || m.ch == '&' || m.ch == '<' || m.ch == '>' ||
            m.ch == '|')
            begin = i + 1;
    }
    return begin;
}

int compare_names(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

void add_match(match_list* list, int* capacity, char* name) {
    if (list->count == *capacity) {
        *capacity = *capacity ? *capacity * 2 : 16;
        list->names = static_cast<char**>(checked_realloc(list->names, *capacity * sizeof(char*)));
    }
    list->names[list->count++] = name;
}

// Reads one directory for names beginning with prefix.  shown_dir is put in
// front of each match (the directory as the word spelt it), or "" for bare
// names.
void scan_directory(const char* dir, const char* shown_dir, const char* prefix,
                    bool directories_only, match_list* list, int* capacity) {
    DIR* d = opendir(*dir ? dir : ".");
    if (!d) return;
    size_t prefix_length = strlen(prefix);
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, prefix, prefix_length) != 0) continue;
        if (prefix_length == 0 && name[0] == '.' && !(strcmp(dir, "/") == 0 && strcmp(name, ".") == 0))
            continue;
        char* path = checked_format("%s%s%s", *dir ? dir : "", *dir && !ends_with_char(dir, '/') ? "/" : "",
                                    name);
        struct stat st;
        bool ok = stat(path, &st) == 0;
        free(path);
        if (!ok) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (directories_only && !is_dir) continue;
        add_match(list, capacity, checked_format("%s%s%s", shown_dir, name, is_dir ? "/" : ""));
    }
    closedir(d);
}

void sort_and_dedupe(match_list* list) {
    if (list->count == 0) return;
    qsort(list->names, list->count, sizeof(char*), compare_names);
    int kept = 1;
    for (int i = 1; i < list->count; ++i) {
        if (strcmp(list->names[i], list->names[kept - 1]) == 0) {
            free(list->names[i]);
        } else {
            list->names[kept++] = list->names[i];
        }
    }
    list->count = kept;
}

// Command names come from every directory of the search list; an empty
// middle element names none, and a list with no directory at all means ".".
void scan_search_path(const char* path, const char* prefix, match_list* list, int* capacity) {
    if (!path || !*path || strcmp(path, ":") == 0) {
        scan_directory(".", "", prefix, false, list, capacity);
        return;
    }
    const char* p = path;
    while (*p) {
        const char* colon = strchrnul(p, ':');
        if (colon > p) {
            char* dir = strndup(p, colon - p);
            if (!dir) break;
            scan_directory(dir, "", prefix, false, list, capacity);
            free(dir);
        }
        if (!*colon) break;
        p = colon + 1;
    }
}

}  // namespace

completion_word find_completion_word(const char* line, int cursor) {
    marked_text t = mark_quoting(line, cursor);
    drop_before_last_separator(&t);
    drop_backquoted(&t);
    drop_grouping(&t);
    int lead = 0;
    while (lead < t.length && is_plain_blank(t.chars[lead])) ++lead;
    drop_front(&t, lead);

    completion_word word{kind_of(t), cursor, nullptr};
    int begin = word_begin(t);
    if (begin < t.length) word.start = t.chars[begin].origin;
    // Quote characters at its front and doubled slashes (or a slash before
    // "~") say nothing about which names match.
    while (begin < t.length && (plain_is(t.chars[begin], '\'') || plain_is(t.chars[begin], '"')))
        ++begin;
    while (begin + 1 < t.length && t.chars[begin].ch == '/' &&
           (t.chars[begin + 1].ch == '/' || t.chars[begin + 1].ch == '~'))
        ++begin;
    word.text = static_cast<char*>(checked_alloc(t.length - begin + 1));
    int n = 0;
    for (int i = begin; i < t.length; ++i)
        if (!plain_is(t.chars[i], '\'') && !plain_is(t.chars[i], '"')) word.text[n++] = t.chars[i].ch;
    word.text[n] = 0;
    free(t.chars);
    return word;
}

match_list collect_matches(const completion_word& word, const char* search_path) {
    match_list list{nullptr, 0};
    int capacity = 0;
    const char* slash = strrchr(word.text, '/');
    if (slash) {
        char* dir = strndup(word.text, slash + 1 - word.text);
        if (dir) {
            scan_directory(dir, dir, slash + 1, word.kind == completion_kind::directory, &list,
                           &capacity);
            free(dir);
        }
    } else if (word.kind == completion_kind::command) {
        scan_search_path(search_path ? search_path : getenv("PATH"), word.text, &list, &capacity);
    } else {
        scan_directory(".", "", word.text, word.kind == completion_kind::directory, &list,
                       &capacity);
    }
    sort_and_dedupe(&list);
    return list;
}

void release_matches(match_list* matches) {
    for (int i = 0; i < matches->count; ++i) free(matches->names[i]);
    free(matches->names);
    *matches = {nullptr, 0};
}

int common_prefix_length(const match_list& matches) {
    if (matches.count == 0) return 0;
    int length = strlen(matches.names[0]);
    for (int i = 1; i < matches.count; ++i) {
        int n = 0;
        while (n < length && matches.names[i][n] == matches.names[0][n]) ++n;
        length = n;
    }
    return length;
}

char* escape_for_shell(const char* text) {
    static const char special[] = " `\"#$%^&*()=+{}[]:;'|\\<>";
    char* out = static_cast<char*>(checked_alloc(2 * strlen(text) + 1));
    char* o = out;
    for (const char* p = text; *p; ++p) {
        if (strchr(special, *p)) *o++ = '\\';
        *o++ = *p;
    }
    *o = 0;
    return out;
}
