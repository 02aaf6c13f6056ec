// The lexer and the recursive-descent parser.
#include "shell/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "shell/alias.h"
#include "shell/builtins.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/input.h"
#include "shell/memory.h"

// Turns shell input into syntax trees built in stack_alloc memory. The grammar functions descend
// recursively and ask next_token for tokens; it resolves newlines, keywords and aliases on top of
// raw_token, which hands words to read_word. A token's text, quoting and substitutions travel in
// file-scope variables, so they must be collected before the next token is read. The grammar sets
// check_flags before a request, and next_token clears it on return. Command substitutions re-enter
// the parser from inside a word, with the lexer state saved around them.
int command_start_line = 1;

namespace {

// Only the address matters: parse_command_line returns it for end of input, which a caller must
// tell apart from nullptr, the result for an empty line. The kind is there just to fill the node.
node end_of_file_marker = {node_kind::not_command};

}  // namespace

node* const end_of_file_tree = &end_of_file_marker;

namespace {

// Lexer state.
enum : int { check_alias = 1, check_keyword = 2, check_newline = 4 };
// Also the one-token push-back store: with push_back_token set, raw_token returns this value again
// without reading. There is room for one token, so nothing may be read between a push-back and its
// reuse.
int last_token;
bool push_back_token;
char* word_text;
bool word_quoted;
node_list* word_substitutions;
redirection_node* last_redirection;
// A request for the next token: skip newlines, recognize keywords, replace aliases. It lasts for
// one call of next_token, so a grammar function sets it again each time it needs it.
int check_flags;
// While this is above zero, read_word accepts a quoted string that the text leaves open.
int inside_backquotes;
int parse_depth;

// A "<<" whose body has not been read yet. The operator creates it without a marker,
// parse_redirection_target fills the marker in from the following word, and
// read_pending_here_documents consumes it once the line has ended.
struct here_document_request {
    here_document_request* next;
    redirection_node* redirection;
    char* marker;
    bool strip_tabs;
};
here_document_request* pending_here_documents;

// Bounds the recursion of the parser and the word scanner.
class depth_guard {
public:
    depth_guard() {
        if (++parse_depth > max_parse_depth) {
            // The counter is cleared before the error is raised, and the destructor never takes it
            // below zero. Guards of outer levels that unwind afterwards therefore leave it at zero
            // for the next parse.
            parse_depth = 0;
            error_line = current_line;
            shell_error("syntax error: %s", "nesting too deep");
        }
    }
    ~depth_guard() {
        if (parse_depth > 0) --parse_depth;
    }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;
};

// Indexed by token number, so the order must follow the tok_ constants. From "!" on, the names run
// parallel to the keywords table.
const char* const token_names[] = {
    "end of file", "newline", "redirection", "word", "\";\"", "\"&\"", "\"&&\"", "\"||\"",
    "\"|\"", "\"(\"", "\")\"", "\";;\"", "\"`\"", "\"!\"", "\"case\"", "\"do\"", "\"done\"",
    "\"elif\"", "\"else\"", "\"esac\"", "\"fi\"", "\"for\"", "\"if\"", "\"in\"", "\"then\"",
    "\"until\"", "\"while\"", "\"{\"", "\"}\"",
};
constexpr int first_keyword = tok_bang;
// Must stay in strcmp order for the binary search in keyword_token, with "!" before the letters
// and the braces after them. The position added to first_keyword gives the token, so the order
// must match the token numbers too.
const char* const keywords[] = {"!",  "case", "do",   "done",  "elif",  "else", "esac", "fi",
                                "for", "if",   "in",   "then",  "until", "while", "{",   "}"};
constexpr int keyword_count = sizeof keywords / sizeof keywords[0];

// Tokens at which a list stops after a separator, leaving them for the construct that opened the
// list. Which closer is the right one is checked by that construct, not here.
bool token_ends_list(int t) {
    switch (t) {
    case tok_end_of_file: case tok_right_paren: case tok_double_semicolon: case tok_backquote:
    case tok_do: case tok_done: case tok_elif: case tok_else: case tok_esac: case tok_fi:
    case tok_then: case tok_right_brace:
        return true;
    default:
        return false;
    }
}

// Binary search over 16 entries. For "do" it compares with "fi" (7), "done" (3), "case" (1) and
// "do" (2), and returns first_keyword + 2. A word that is no keyword gives -1.
int keyword_token(const char* text) {
    int low = 0, high = keyword_count - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = strcmp(text, keywords[middle]);
        if (order == 0) return first_keyword + middle;
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return -1;
}

[[noreturn]] void syntax_error(const char* text) {
    // Reports the line where the last token read by raw_token began, so an unterminated string is
    // blamed on its opening line rather than on the line where the input ran out.
    error_line = command_start_line;
    shell_error("syntax error: %s", text);
}

// Describes last_token, so it must be called before another token is read. For "if a; fi" the
// message is "fi" unexpected (expecting "then"). A negative argument leaves out the expectation.
[[noreturn]] void unexpected_token(int expected) {
    char message[64];
    if (expected >= 0)
        snprintf(message, sizeof message, "%s unexpected (expecting %s)",
                 token_names[last_token], token_names[expected]);
    else
        snprintf(message, sizeof message, "%s unexpected", token_names[last_token]);
    syntax_error(message);
}

// The node is zero-filled, and the grammar relies on that: lists start empty, an if without else
// keeps a null else_part, and a redirection without a target word keeps a null target. T must
// therefore be a plain structure for which zero bytes are a valid state.
template <typename T>
T* new_node(node_kind kind) {
    auto* n = static_cast<T*>(stack_alloc(sizeof(T)));
    memset(static_cast<void*>(n), 0, sizeof(T));
    n->kind = kind;
    return n;
}

// ---------------------------------------------------------------- characters

enum char_class : uint8_t {
    cls_word, cls_newline, cls_backslash, cls_single_quote, cls_double_quote, cls_end_quote,
    cls_backquote, cls_dollar, cls_end_variable, cls_left_paren, cls_right_paren, cls_end_of_file,
    cls_control, cls_special, cls_ignore,
};
// Here-document bodies use these contexts too: ctx_double when the body is expanded and ctx_single
// when it is literal.
enum context : uint8_t { ctx_base, ctx_double, ctx_single, ctx_arith };

// Decides what a character means in the current context. An unquoted "*" is an ordinary word
// character, but inside quotes it is cls_control, which makes read_word store ctl_escape before
// it. That is how the finished text still shows which characters were quoted.
char_class syntax_class(int c, int ctx) {
    if (c == end_of_input) return cls_end_of_file;
    // The end of an alias text ends an unquoted word but has no effect inside quotes or
    // arithmetic. This test and the one for end of input come first because these values are not
    // characters.
    if (c == end_of_alias) return ctx == ctx_base ? cls_special : cls_ignore;
    // Tested ahead of the switch, so that an input byte which equals one of the encoding's own
    // markers is escaped instead of being taken for a marker later.
    if (is_control_byte(c)) return cls_control;
    switch (c) {
    case '\t': case ' ': case '&': case ';': case '<': case '>': case '|':
        return ctx == ctx_base ? cls_special : cls_word;
    case '\n':
        return cls_newline;
    case '!': case '*': case '-': case '/': case ':': case '=': case '?': case '[': case ']':
    case '~':
        return ctx == ctx_double || ctx == ctx_single ? cls_control : cls_word;
    case '"':
        return ctx == ctx_base ? cls_double_quote : ctx == ctx_double ? cls_end_quote : cls_word;
    case '$':
        return ctx == ctx_single ? cls_word : cls_dollar;
    case '\'':
        return ctx == ctx_base ? cls_single_quote : ctx == ctx_single ? cls_end_quote : cls_word;
    case '(':
        return ctx == ctx_base ? cls_special : ctx == ctx_arith ? cls_left_paren : cls_word;
    case ')':
        return ctx == ctx_base ? cls_special : ctx == ctx_arith ? cls_right_paren : cls_word;
    case '\\':
        return ctx == ctx_single ? cls_control : cls_backslash;
    case '`':
        return ctx == ctx_single ? cls_word : cls_backquote;
    case '}':
        // Reported even when no "${" is open; read_word looks at var_nest and then stores a plain
        // "}".
        return ctx == ctx_single ? cls_word : cls_end_variable;
    default:
        return cls_word;
    }
}

node* parse_list(int mode);
int next_token();
// list_top reads one input line and returns at its newline. list_body needs at least one command,
// so "then fi" is an error. list_substitution may be empty and then yields nullptr; case bodies
// use it as well.
enum : int { list_top = 1, list_body = 0, list_substitution = 2 };

// ---------------------------------------------------------------- words

// The running state of one word scan.
struct word_scan {
    int ctx;
    bool double_quoted;    // the double-quote flag
    int var_nest;          // open "${"
    // While this is above zero, a double quote does not leave the double-quoted context.
    int double_var_nest;   // "${" entered inside double quotes
    int arith_nest;        // open "$(("
    int paren_depth;       // parentheses inside arithmetic
    // Set when the outermost "$((" opens and put back when it closes; inner ones leave it alone.
    int arith_saved_ctx;
    bool quoted;
    bool here_document;
    node_list* substitutions;
    // Points at the link to fill next, at first the substitutions field of this same structure. A
    // copied word_scan would still append through the original.
    node_list** substitutions_tail;
};

// Text pushed back by the marker check of a here-document line.
char marker_pushback[96];

// Stands in the place of a character, so read_word must test for it before it classifies or
// unreads what check_marker returned.
constexpr int marker_matched = -200;

// At the start of a body line: the first character to scan, or
// marker_matched when the line is the end marker.
int check_marker(int c, const char* marker, bool strip_tabs) {
    while (c == end_of_alias) c = read_char();
    // Leading tabs are dropped before the comparison, and the character after them is returned.
    // Under "<<-" both the body lines and the marker line thus lose their tabs.
    if (strip_tabs)
        while (c == '\t') c = read_char_skip_alias_end();
    if (c == end_of_input || static_cast<char>(c) != marker[0]) return c;
    char line[80];
    int n = 0;
    // Reads the rest of the line, at most 79 characters. That is enough for a match: a marker has
    // at most 79 characters, its first one is already in c, and the newline takes one more place.
    while (n < 79) {
        int d = read_char_skip_alias_end();
        if (d == end_of_input) break;
        line[n++] = static_cast<char>(d);
        if (d == '\n') break;
    }
    size_t rest = strlen(marker + 1);
    // For the marker EOF, c is "E" and line holds "OF" and a newline, so n is 3 and rest is 2. The
    // newline is part of the test, so a longer line such as EOFX does not match.
    if (n > 0 && line[n - 1] == '\n' && static_cast<size_t>(n - 1) == rest &&
        memcmp(line, marker + 1, rest) == 0) {
        // The marker line's newline was consumed here and never reaches raw_token, so the line
        // count and the prompt request are handled on the spot.
        ++current_line;
        if (prompt_wanted) prompt_needed = true;
        return marker_matched;
    }
    // No match: the characters read ahead go back into the input to be scanned as body text. The
    // first one is not among them because it is returned in c.
    if (n > 0) {
        memcpy(marker_pushback, line, n);
        marker_pushback[n] = '\0';
        push_alias_text(marker_pushback, nullptr);
    }
    return c;
}

// Keeps the trees in source order by writing through the tail pointer.
void append_substitution(word_scan& scan, node* tree) {
    auto* cell = static_cast<node_list*>(stack_alloc(sizeof(node_list)));
    cell->next = nullptr;
    cell->item = tree;
    *scan.substitutions_tail = cell;
    scan.substitutions_tail = &cell->next;
}

// Saves the word built so far across a nested parse, which uses the stack.
class saved_word {
public:
    // Takes a copy outside the stack memory and remembers a length instead of a pointer, because
    // the string under construction may start elsewhere after the nested parse. The caller must
    // replace its out pointer with the result of restore.
    explicit saved_word(const char* end) {
        length_ = static_cast<size_t>(end - string_start());
        // Asks for at least one byte, so that a null result means failure even for an empty word.
        copy_ = static_cast<char*>(malloc(length_ ? length_ : 1));
        if (!copy_) shell_error("memory exhausted");
        memcpy(copy_, string_start(), length_);
    }
    ~saved_word() { free(copy_); }
    char* restore() { return put_string_bytes(copy_, length_, string_start()); }
    saved_word(const saved_word&) = delete;
    saved_word& operator=(const saved_word&) = delete;

private:
    char* copy_;
    size_t length_;
};

// The part of the lexer state that describes the current token. A nested parse overwrites all of
// it, while the grammar function that asked for the outer word still depends on it.
struct lexer_snapshot {
    int last_token;
    bool push_back;
    int check_flags;
    char* word_text;
    bool word_quoted;
    node_list* word_substitutions;
    redirection_node* last_redirection;
};

lexer_snapshot save_lexer() {
    return {last_token, push_back_token, check_flags, word_text, word_quoted,
            word_substitutions, last_redirection};
}

void restore_lexer(const lexer_snapshot& s) {
    last_token = s.last_token;
    push_back_token = s.push_back;
    check_flags = s.check_flags;
    word_text = s.word_text;
    word_quoted = s.word_quoted;
    word_substitutions = s.word_substitutions;
    last_redirection = s.last_redirection;
}

// `...`: the text up to the closing backquote, with its own escapes taken
// out, parsed as a list from a string source.
node* parse_backquote_text(bool in_double_quotes) {
    char* out = string_start();
    for (;;) {
        int c = read_char();
        if (c == '`') break;
        if (c == end_of_input || c == end_of_alias) {
            error_line = current_line;
            shell_error("syntax error: %s", "EOF in backquote substitution");
        }
        if (c == '\\') {
            int d = read_char();
            // A backslash before a newline joins the lines; neither character reaches the
            // collected text, but the line is still counted.
            if (d == '\n') {
                ++current_line;
                if (prompt_wanted) select_prompt(2);
                continue;
            }
            if (d == end_of_input || d == end_of_alias) {
                error_line = current_line;
                shell_error("syntax error: %s", "EOF in backquote substitution");
            }
            // The backslash is dropped before a backslash, a backquote or a dollar sign, and
            // before a double quote when the substitution itself stands in double quotes.
            // Elsewhere it stays for the nested parse. An escaped backquote thus becomes a plain
            // one, which is how substitutions nest in this form.
            if (!(d == '\\' || d == '`' || d == '$' || (in_double_quotes && d == '"')))
                out = put_string_char('\\', out);
            out = put_string_char(d, out);
            continue;
        }
        if (c == '\n') {
            ++current_line;
            if (prompt_wanted) select_prompt(2);
        }
        out = put_string_char(c, out);
    }
    out = put_string_char('\0', out);
    char* text = finish_string(out);
    lexer_snapshot lexer = save_lexer();
    bool saved_prompt = prompt_wanted;
    int saved_line = current_line;
    node* tree;
    {
        input_source_guard source;
        push_string(text);
        // A local object does the clean-up, so the nesting count and the prompt setting also come
        // back when the parse leaves by a raised error.
        struct leave_backquotes {
            bool prompt;
            ~leave_backquotes() {
                --inside_backquotes;
                prompt_wanted = prompt;
            }
        } leave{saved_prompt};
        // The whole text has already been read, so the nested parse must not prompt for more.
        prompt_wanted = false;
        ++inside_backquotes;
        push_back_token = false;
        tree = parse_list(list_substitution);
        // The list ends at the end of the text and nowhere else.
        check_flags = 0;
        // parse_list also stops at closers such as ")" or "done". With no construct open inside
        // the text, such a token is an error here.
        if (next_token() != tok_end_of_file) unexpected_token(tok_backquote);
    }
    // The newlines were counted while the text was collected and again while it was parsed, so the
    // second count is thrown away.
    current_line = saved_line;
    restore_lexer(lexer);
    return tree;
}

node* parse_dollar_paren() {
    // Unlike the backquote form, this parses straight from the current input, since only the
    // grammar can tell which ")" closes the substitution. Lines are counted once, and no line
    // number has to be put back.
    lexer_snapshot lexer = save_lexer();
    push_back_token = false;
    node* tree = parse_list(list_substitution);
    check_flags = 0;
    if (next_token() != tok_right_paren) unexpected_token(tok_right_paren);
    restore_lexer(lexer);
    return tree;
}

// After "$": a parameter, an arithmetic start, a command substitution, or
// the dollar sign itself.
char* scan_dollar(word_scan& scan, char* out) {
    int c = read_char();
    if (c == '(' && scan.ctx != ctx_single) {
        int d = read_char();
        if (d == '(') {
            // Only the outermost "$((" writes ctl_arith, followed by a byte that tells whether it
            // stood in double quotes. An inner one becomes a plain "(", so $((1+$((2)))) stores
            // the expression 1+(2).
            if (++scan.arith_nest == 1) {
                scan.arith_saved_ctx = scan.ctx;
                scan.ctx = ctx_arith;
                scan.paren_depth = 0;
                out = put_string_char(ctl_arith, out);
                out = put_string_char(scan.double_quoted ? '"' : ' ', out);
            } else {
                out = put_string_char('(', out);
            }
            return out;
        }
        // The character after "$(" belongs to the nested command and goes back before the parser
        // starts.
        unread_char();
        depth_guard depth;
        // Must come before the nested parse, which builds its own words in the same string area.
        saved_word word(out);
        node* tree = parse_dollar_paren();
        if (tree) append_substitution(scan, tree);
        out = word.restore();
        bool quoted = scan.double_quoted || scan.arith_nest > 0;
        return put_string_char(quoted ? ctl_command_quoted : ctl_command, out);
    }
    bool braced = c == '{';
    bool special = c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' ||
                   c == '@';
    // A dollar sign that starts no expansion stands for itself, and the character after it is
    // scanned again in the normal way.
    if (!braced && !is_name_start(c) && !(c >= '0' && c <= '9') && !special) {
        out = put_string_char('$', out);
        unread_char();
        return out;
    }
    out = put_string_char(ctl_variable, out);
    // The type byte comes before the name but is known only after the operator has been read. A
    // zero holds its place, and the offset finds it again wherever the string lies by then.
    size_t type_offset = string_offset(out);
    out = put_string_char(0, out);
    int operation = var_type_plain;
    if (braced) {
        c = read_char();
        if (c == '#') {
            c = read_char();
            // Tells ${#} from ${#name}. When "}" follows at once, "#" is the parameter itself and
            // the brace goes back; otherwise the name after "#" is measured.
            if (c == '}') {
                c = '#';
                unread_char();
            } else {
                operation = var_type_length;
            }
        }
    }
    if (is_name_start(c)) {
        do {
            out = put_string_char(c, out);
            c = read_char();
        } while (is_name_char(c));
    } else if (c >= '0' && c <= '9') {
        do {
            out = put_string_char(c, out);
            c = read_char();
        } while (c >= '0' && c <= '9');
    } else if (c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' ||
               c == '@') {
        out = put_string_char(c, out);
        c = read_char();
    } else {
        error_line = command_start_line;
        shell_error("syntax error: %s", "Bad substitution");
    }
    // Ends the name in the encoded text. After it comes the operator's word, if there is one, up
    // to ctl_end_variable.
    out = put_string_char('=', out);
    int colon = 0;
    if (braced && operation != var_type_length) {
        if (c == ':') {
            colon = var_type_colon;
            c = read_char();
        }
        const char* operators = "}-+?=";
        // The comparison with zero keeps out negative marker values, and the test for a NUL is
        // needed because strchr would find the terminator of the operator string.
        if (c > 0 && strchr(operators, c) && c != '\0') {
            // The position plus one is the type, so this string must keep the order of the
            // var_type constants. For ${x:-y} the "-" is at index 1 and gives 2, to which the
            // colon bit is added below.
            operation = static_cast<int>(strchr(operators, c) - operators) + 1;
        } else if (!colon && (c == '%' || c == '#')) {
            // One more character decides between the shortest and the longest trim. A colon before
            // a trim operator is refused by the condition above.
            int d = read_char();
            if (d == c)
                operation = c == '%' ? var_type_trim_right_longest : var_type_trim_left_longest;
            else {
                unread_char();
                operation = c == '%' ? var_type_trim_right : var_type_trim_left;
            }
        } else {
            error_line = command_start_line;
            shell_error("syntax error: %s", "Bad substitution");
        }
    } else {
        // The name ended one character too late, and that character belongs to the word around it.
        // After ${#name it is the closing brace, which read_word then handles.
        unread_char();
    }
    int type = operation | colon;
    if (scan.double_quoted || scan.arith_nest > 0) type |= var_type_quoted;
    *string_at(type_offset) = static_cast<char>(type);
    // $x and ${x} are complete here, but other forms continue up to a "}" that read_word has yet
    // to meet, so they are counted as open. ${x:-y} ends up as ctl_variable, the type, "x=", "y"
    // and ctl_end_variable.
    if (operation != var_type_plain) {
        ++scan.var_nest;
        if (scan.double_quoted) ++scan.double_var_nest;
    }
    return out;
}

// Reads a redirection operator after c ('<' or '>'); fd_text is the digit
// before it or empty.
void read_redirection(int c, const char* fd_text) {
    auto* r = new_node<redirection_node>(node_kind::redirect_output);
    // Without a digit, output operators act on descriptor 1 and input operators on 0; "2>" gives
    // 2.
    int fd = *fd_text ? *fd_text - '0' : (c == '>' ? 1 : 0);
    r->fd = fd;
    int d = read_char();
    if (c == '>') {
        if (d == '>')
            r->kind = node_kind::redirect_append;
        else if (d == '|')
            r->kind = node_kind::redirect_clobber;
        else if (d == '&')
            r->kind = node_kind::dup_output;
        else {
            unread_char();
            r->kind = node_kind::redirect_output;
        }
    } else if (d == '<') {
        r->kind = node_kind::here_document_expanded;
        auto* request =
            static_cast<here_document_request*>(stack_alloc(sizeof(here_document_request)));
        request->next = nullptr;
        request->redirection = r;
        request->marker = nullptr;
        int e = read_char();
        request->strip_tabs = e == '-';
        if (e != '-') unread_char();
        // Requests are added at the end, so with "<<A <<B" the body of A is read first, as it
        // stands in the input.
        here_document_request** tail = &pending_here_documents;
        while (*tail) tail = &(*tail)->next;
        *tail = request;
    } else if (d == '&') {
        r->kind = node_kind::dup_input;
    } else if (d == '>') {
        r->kind = node_kind::redirect_read_write;
    } else {
        unread_char();
        r->kind = node_kind::redirect_input;
    }
    // The target is still missing: the next word token supplies it, through
    // parse_redirection_target.
    last_redirection = r;
}

// The word scanner.  Returns the token (tok_word or tok_redirection).
int read_word(int c, int initial_ctx, const char* marker, bool strip_tabs) {
    word_scan scan = {};
    scan.ctx = initial_ctx;
    scan.double_quoted = initial_ctx == ctx_double;
    scan.here_document = marker != nullptr;
    scan.substitutions_tail = &scan.substitutions;
    char* out = string_start();
    if (marker) {
        c = check_marker(c, marker, strip_tabs);
        // The first line can already be the marker, which gives an empty body.
        if (c == marker_matched) goto end_of_word;
    }
    for (;;) {
        switch (syntax_class(c, scan.ctx)) {
        case cls_word:
            out = put_string_char(c, out);
            break;
        case cls_control:
            // A literal here-document stores its characters as they are. An expanded one counts as
            // double-quoted and needs the escapes, because its text goes through expansion.
            if (!(scan.here_document && !scan.double_quoted)) out = put_string_char(ctl_escape, out);
            out = put_string_char(c, out);
            break;
        case cls_newline:
            // An unquoted newline ends the word. In quotes and here-documents it is part of the
            // text, and each new body line is first compared with the marker.
            if (scan.ctx == ctx_base) goto end_of_word;
            out = put_string_char(c, out);
            ++current_line;
            if (prompt_wanted) select_prompt(2);
            c = read_char();
            if (marker) {
                c = check_marker(c, marker, strip_tabs);
                if (c == marker_matched) goto end_of_word;
            }
            // c already holds the first character of the next line, so the read at the bottom of
            // the loop must be passed over.
            continue;
        case cls_backslash: {
            int d = read_char_skip_alias_end();
            // A backslash as the very last character stands for itself. The end of input goes
            // back, so the next read meets it again.
            if (d == end_of_input) {
                out = put_string_char(ctl_escape, out);
                out = put_string_char('\\', out);
                unread_char();
                break;
            }
            if (d == '\n') {
                ++current_line;
                if (prompt_wanted) select_prompt(2);
                break;
            }
            // Inside double quotes a backslash quotes only a few characters; before others it
            // stays in the text, so "\a" keeps both. In a here-document the double quote is not
            // one of those few.
            if (scan.double_quoted && d != '\\' && d != '`' && d != '$' &&
                (scan.here_document || d != '"')) {
                out = put_string_char(ctl_escape, out);
                out = put_string_char('\\', out);
            }
            if (syntax_class(d, ctx_single) == cls_control) out = put_string_char(ctl_escape, out);
            out = put_string_char(d, out);
            // A single quoted character is enough to stop the word from being a keyword, an alias
            // or a descriptor digit, so \if is an ordinary word.
            scan.quoted = true;
            break;
        }
        case cls_single_quote:
            scan.ctx = ctx_single;
            if (!scan.here_document) out = put_string_char(ctl_quote_mark, out);
            break;
        case cls_double_quote:
            scan.ctx = ctx_double;
            scan.double_quoted = true;
            if (!scan.here_document) out = put_string_char(ctl_quote_mark, out);
            break;
        case cls_end_quote:
            // Quotes are plain text in a here-document body, except within "${...}" and
            // arithmetic.
            if (scan.here_document && scan.var_nest == 0 && scan.arith_nest == 0) {
                out = put_string_char(c, out);
                break;
            }
            // In "${x-"a b"}" the inner quotes come while the expansion entered in double quotes
            // is still open, so they leave the context as it is. The mark is still written for
            // them.
            if (scan.double_var_nest == 0) {
                scan.ctx = ctx_base;
                scan.double_quoted = false;
            }
            scan.quoted = true;
            if (!scan.here_document) out = put_string_char(ctl_quote_mark, out);
            break;
        case cls_dollar:
            out = scan_dollar(scan, out);
            break;
        case cls_end_variable:
            if (scan.var_nest > 0) {
                --scan.var_nest;
                if (scan.double_var_nest > 0) --scan.double_var_nest;
                out = put_string_char(ctl_end_variable, out);
            } else {
                out = put_string_char('}', out);
            }
            break;
        case cls_left_paren:
            ++scan.paren_depth;
            out = put_string_char(c, out);
            break;
        case cls_right_paren:
            // Parentheses opened inside the expression are matched first. In $(((1+2)*3)) the ")"
            // after 2 lowers paren_depth to 0, and only the ")" after 3 is tested as the start of
            // the closing pair.
            if (scan.paren_depth > 0) {
                out = put_string_char(c, out);
                --scan.paren_depth;
            } else if (read_char() == ')') {
                if (--scan.arith_nest == 0) {
                    out = put_string_char(ctl_end_arith, out);
                    scan.ctx = scan.arith_saved_ctx;
                    // The flag is derived again from the restored context, so the rest of the word
                    // is scanned as it was before the arithmetic began.
                    scan.double_quoted = scan.ctx == ctx_double;
                } else {
                    out = put_string_char(')', out);
                }
            } else {
                unread_char();
                out = put_string_char(')', out);
            }
            break;
        case cls_backquote: {
            depth_guard depth;
            saved_word word(out);
            node* tree = parse_backquote_text(scan.double_quoted);
            if (tree) append_substitution(scan, tree);
            out = word.restore();
            bool quoted = scan.double_quoted || scan.arith_nest > 0;
            out = put_string_char(quoted ? ctl_command_quoted : ctl_command, out);
            break;
        }
        case cls_end_of_file:
            goto end_of_word;
        case cls_ignore:
            break;
        case cls_special:
            // Blanks and operators belong to the word while a "${" is open, as in ${x-a b}. The
            // end of an alias text still ends the word, and an open brace is then reported below.
            if (scan.var_nest == 0 || c == end_of_alias) goto end_of_word;
            out = put_string_char(c, out);
            break;
        }
        c = read_char();
    }
end_of_word:
    if (scan.ctx == ctx_arith) syntax_error("Missing '))'");
    // Here-document bodies end in their quote context by design, and text inside backquotes may
    // leave a quote open. Elsewhere this is an error.
    if (scan.ctx != ctx_base && !scan.here_document && !inside_backquotes)
        syntax_error("Unterminated quoted string");
    if (scan.var_nest > 0) {
        error_line = current_line;
        shell_error("syntax error: %s", "Missing '}'");
    }
    out = put_string_char('\0', out);
    size_t length = static_cast<size_t>(out - string_start()) - 1;
    word_quoted = scan.quoted;
    word_substitutions = scan.substitutions;
    // An unquoted word that is empty or a single digit, directly before "<" or ">", is not a word
    // but the start of a redirection. "2>f" redirects descriptor 2, while "ab>f" yields the word
    // ab, and the ">" is met again as an empty word on the next call.
    if (!marker && (c == '>' || c == '<') && !scan.quoted &&
        (length == 0 || (length == 1 && string_start()[0] >= '0' && string_start()[0] <= '9'))) {
        // The digit is copied out first, since read_redirection allocates while the string is
        // still unfinished.
        char fd_text[2] = {length ? string_start()[0] : '\0', '\0'};
        read_redirection(c, fd_text);
        return tok_redirection;
    }
    // The character that ended the word starts the next token. A matched marker was consumed
    // whole, so there is nothing to give back.
    if (c != marker_matched) unread_char();
    word_text = finish_string(out);
    return tok_word;
}

// ---------------------------------------------------------------- tokens

int raw_token() {
    if (push_back_token) {
        push_back_token = false;
        return last_token;
    }
    // The continuation prompt waits until another token is really wanted, so finishing a line does
    // not print it too early.
    if (prompt_needed) select_prompt(2);
    command_start_line = current_line;
    int c;
    for (;;) {
        c = read_char();
        if (c == ' ' || c == '\t' || c == end_of_alias) continue;
        // Reached only at the start of a token, so the "#" in a#b stays part of the word. The
        // newline is given back because it is a token of its own.
        if (c == '#') {
            do c = read_char();
            while (c != '\n' && c != end_of_input);
            unread_char();
            continue;
        }
        // Outside words a backslash and newline vanish. With another character behind it the
        // backslash starts a word and is passed on to read_word in c.
        if (c == '\\') {
            if (read_char() == '\n') {
                ++current_line;
                command_start_line = current_line;
                if (prompt_wanted) select_prompt(2);
                continue;
            }
            unread_char();
        }
        break;
    }
    switch (c) {
    case end_of_input:
        return last_token = tok_end_of_file;
    case '\n':
        ++current_line;
        if (prompt_wanted) prompt_needed = true;
        return last_token = tok_newline;
    case '(':
        return last_token = tok_left_paren;
    case ')':
        return last_token = tok_right_paren;
    case '&':
    case '|':
    case ';': {
        int d = read_char();
        // Doubling the character selects the longer operator; otherwise the second character is
        // returned to the input.
        if (d == c) return last_token = c == '&' ? tok_and : c == '|' ? tok_or : tok_double_semicolon;
        unread_char();
        return last_token = c == '&' ? tok_ampersand : c == '|' ? tok_pipe : tok_semicolon;
    }
    default:
        // "<" and ">" come here as well: read_word finds an empty word before them and returns
        // tok_redirection.
        return last_token = read_word(c, ctx_base, nullptr, false);
    }
}

void read_pending_here_documents() {
    while (here_document_request* request = pending_here_documents) {
        // The request leaves the list before its body is scanned, so a nested parse within the
        // body does not meet it again.
        pending_here_documents = request->next;
        // By now parse_redirection_target has set the marker and changed the kind if the marker
        // was quoted, because the operator's word is read before the newline that leads here.
        bool literal = request->redirection->kind == node_kind::here_document_literal;
        int saved_token = last_token;
        read_word(read_char(), literal ? ctx_single : ctx_double, request->marker,
                  request->strip_tabs);
        last_token = saved_token;
        auto* body = new_node<word_node>(node_kind::word);
        body->text = word_text;
        body->substitutions = word_substitutions;
        request->redirection->target = body;
    }
}

int next_token() {
    int flags = check_flags;
    for (;;) {
        int t = raw_token();
        if (alias_blank_continues) {
            alias_blank_continues = false;
            // Lets the word after an alias be tested as an alias itself, even where the grammar
            // did not ask for it.
            flags |= check_alias;
        }
        if (flags & check_newline) {
            while (t == tok_newline) {
                // Bodies start right after the newline, so they must be taken out before the next
                // token is read, or their text would be parsed as commands.
                read_pending_here_documents();
                t = raw_token();
            }
        }
        if (t != tok_word || word_quoted) {
            check_flags = 0;
            return t;
        }
        // Keywords are tested before aliases, so where a keyword is expected an alias of the same
        // name has no effect.
        if (flags & check_keyword) {
            int k = keyword_token(word_text);
            if (k >= 0) {
                check_flags = 0;
                // Storing the keyword number lets a pushed-back keyword return as a keyword, even
                // when the next call asks for no checks.
                return last_token = k;
            }
        }
        if (flags & check_alias) {
            if (alias_entry* alias = alias_lookup(word_text, true)) {
                // An empty alias just removes its word.
                if (*alias->value) push_alias_text(alias->value, alias);
                // Starts over with the same flags, so the first word of the alias text is itself
                // checked for keywords and aliases.
                continue;
            }
        }
        check_flags = 0;
        return t;
    }
}

// The flags are spent on the peek. A keyword keeps its token number for the next call, whereas a
// plain word is tested again with whatever flags are set then.
int peek_token() {
    int t = next_token();
    push_back_token = true;
    return t;
}

// ---------------------------------------------------------------- grammar

node* parse_pipeline();
node* parse_command();

// Takes the results of the last scanned word, so it must be called before another word is read.
word_node* make_word() {
    auto* w = new_node<word_node>(node_kind::word);
    w->text = word_text;
    w->substitutions = word_substitutions;
    return w;
}

// Both operators have the same rank and group to the left: "a && b || c" becomes or(and(a, b), c).
// Newlines are allowed after an operator.
node* parse_and_or() {
    node* left = parse_pipeline();
    for (;;) {
        int t = next_token();
        if (t != tok_and && t != tok_or) {
            push_back_token = true;
            return left;
        }
        check_flags = check_alias | check_keyword | check_newline;
        node* right = parse_pipeline();
        auto* n = new_node<binary_node>(t == tok_and ? node_kind::and_list : node_kind::or_list);
        n->left = left;
        n->right = right;
        left = n;
    }
}

node* parse_list(int mode) {
    depth_guard depth;
    check_flags = check_alias | check_keyword | check_newline;
    if (mode == list_substitution && token_ends_list(peek_token())) return nullptr;
    node* head = nullptr;
    node** tail = &head;   // the right-hand slot of the last sequence node
    for (;;) {
        node* element = parse_and_or();
        int t = next_token();
        if (t == tok_ampersand) {
            // "&" is recorded where the node allows it: a pipeline has a flag for it, and a
            // redirected command shares its structure with a background one and just changes kind.
            // Other elements get a wrapper node.
            if (element->kind == node_kind::pipeline) {
                static_cast<pipeline_node*>(element)->background = true;
            } else if (element->kind == node_kind::redirected) {
                element->kind = node_kind::background;
            } else {
                auto* b = new_node<redirected_node>(node_kind::background);
                b->command = element;
                element = b;
            }
        }
        // Sequences are chained to the right so that the evaluator can walk
        // a long list without recursion.
        if (!head) {
            head = element;
        } else {
            // The new node takes over the last element and goes into that element's slot. For "a;
            // b; c" the head is first a, then seq(a, b), then seq(a, seq(b, c)).
            auto* seq = new_node<binary_node>(node_kind::command_sequence);
            seq->left = *tail;
            seq->right = element;
            *tail = seq;
            tail = &seq->right;
        }
        switch (t) {
        case tok_ampersand:
        case tok_semicolon:
            // A newline straight after ";" or "&" ends the same line, so both are consumed
            // together. Another token starts the next command and is pushed back.
            t = next_token();
            if (t != tok_newline) {
                push_back_token = true;
                break;
            }
            [[fallthrough]];
        case tok_newline:
            read_pending_here_documents();
            if (mode == list_top) return head;
            break;
        case tok_end_of_file:
            // Here-documents still waiting get whatever input is left, which is none. Otherwise
            // the end of input is put back, so that the caller meets it again.
            if (pending_here_documents)
                read_pending_here_documents();
            else
                unread_char();
            return head;
        default:
            if (mode == list_top) unexpected_token(-1);
            // The token is left for the enclosing construct, which checks whether it is the closer
            // it needs.
            push_back_token = true;
            return head;
        }
        check_flags = check_alias | check_keyword | check_newline;
        int ahead = peek_token();
        // At the top level only the end of input ends the line here: a
        // closing keyword with nothing open is an error, not a silent end.
        if (mode == list_top ? ahead == tok_end_of_file : token_ends_list(ahead)) return head;
    }
}

node* parse_pipeline() {
    bool negate = false;
    if (next_token() == tok_bang) {
        negate = true;
        // Reading "!" used up the flags, and the command after it still needs keywords and aliases
        // recognized.
        check_flags = check_alias | check_keyword;
    } else {
        // Keyword and alias lookup has been done for this token, so parse_command gets the
        // resolved one back without setting flags.
        push_back_token = true;
    }
    node* first = parse_command();
    node* result = first;
    if (next_token() == tok_pipe) {
        auto* p = new_node<pipeline_node>(node_kind::pipeline);
        auto* cell = static_cast<node_list*>(stack_alloc(sizeof(node_list)));
        cell->item = first;
        cell->next = nullptr;
        p->commands = cell;
        node_list** tail = &cell->next;
        do {
            // A newline may follow "|", so a pipeline can continue on the next line.
            check_flags = check_alias | check_keyword | check_newline;
            auto* next = static_cast<node_list*>(stack_alloc(sizeof(node_list)));
            next->item = parse_command();
            next->next = nullptr;
            *tail = next;
            tail = &next->next;
        } while (next_token() == tok_pipe);
        result = p;
    }
    push_back_token = true;
    // Applied after the pipeline is complete, so "! a | b" negates the whole of it and not just a.
    if (negate) {
        auto* n = new_node<not_node>(node_kind::not_command);
        n->command = result;
        result = n;
    }
    return result;
}

void expect(int token) {
    if (next_token() != token) unexpected_token(token);
}

// The word after a redirection operator.
void parse_redirection_target(redirection_node* r) {
    if (next_token() != tok_word) unexpected_token(-1);
    if (r->kind == node_kind::here_document_expanded) {
        here_document_request* request = pending_here_documents;
        while (request && request->redirection != r) request = request->next;
        // Quoting any part of the marker makes the body literal. This must be settled before the
        // body is read, since it selects the scanning context.
        if (word_quoted) r->kind = node_kind::here_document_literal;
        size_t length = strlen(word_text);
        // Keeps the marker within what check_marker can compare, which reads at most 79 characters
        // after the first.
        bool bad = length >= 80;
        // A marker with an expansion in it is refused; quote marks and escaped characters are
        // allowed and are taken out below.
        for (const char* p = word_text; *p && !bad; ++p) {
            if (*p == ctl_escape) {
                if (p[1]) ++p;
            } else if (is_control_byte(*p) && *p != ctl_quote_mark) {
                bad = true;
            }
        }
        char* marker = word_text;
        // Removes the encoding in place, which works because the text only gets shorter: "E"OF
        // becomes EOF.
        char* out = marker;
        for (const char* p = word_text; *p; ++p) {
            if (*p == ctl_quote_mark) continue;
            if (*p == ctl_escape && p[1]) ++p;
            *out++ = *p;
        }
        *out = '\0';
        // An empty marker must not pass, because check_marker compares its first character and
        // then looks at the text behind it.
        if (bad || !*marker) syntax_error("Illegal eof marker for << redirection");
        if (request) request->marker = marker;
        return;
    }
    if (r->kind == node_kind::dup_output || r->kind == node_kind::dup_input) {
        // "2>&1" stores 1 here, and "-" stores -1 with no target. For other words the value is
        // also -1, but the target is set and its text decides later.
        if (word_text[0] >= '0' && word_text[0] <= '9' && word_text[1] == '\0') {
            r->duplicate = word_text[0] - '0';
            return;
        }
        if (word_text[0] == '-' && word_text[1] == '\0') {
            r->duplicate = -1;
            return;
        }
        r->duplicate = -1;
    }
    r->target = make_word();
}

redirection_node* parse_trailing_redirections() {
    redirection_node* head = nullptr;
    redirection_node** tail = &head;
    // Lets the token after a compound command be a keyword, as in "{ { a; } }", where the second
    // brace must close the outer group.
    check_flags = check_alias | check_keyword;
    while (next_token() == tok_redirection) {
        redirection_node* r = last_redirection;
        *tail = r;
        tail = &r->next;
        parse_redirection_target(r);
    }
    push_back_token = true;
    return head;
}

bool is_special_builtin_name(const char* name) {
    const builtin_command* b = find_builtin(name);
    return b && is_special_builtin(b);
}

node* parse_simple_command() {
    auto* command = new_node<simple_command_node>(node_kind::simple_command);
    command->line = command_start_line;
    word_node** assignments_tail = &command->assignments;
    word_node** arguments_tail = &command->arguments;
    redirection_node** redirections_tail = &command->redirections;
    bool first_line_set = false;
    // Alias lookup stays on up to and including the command name, so in "A=1 ll" the word ll is
    // still checked. The first argument word switches it off.
    int flags = check_alias;
    for (;;) {
        check_flags = flags;
        int t = next_token();
        if (!first_line_set) {
            command->line = command_start_line;
            first_line_set = true;
        }
        if (t == tok_word) {
            word_node* w = make_word();
            const char* end = end_of_name(word_text);
            // Only words before the command name count as assignments: in "A=1 cmd B=2", A=1 is an
            // assignment and B=2 an argument.
            if (!command->arguments && end != word_text && *end == '=') {
                *assignments_tail = w;
                assignments_tail = &w->next;
            } else {
                *arguments_tail = w;
                arguments_tail = &w->next;
                flags = 0;
            }
        } else if (t == tok_redirection) {
            redirection_node* r = last_redirection;
            *redirections_tail = r;
            redirections_tail = &r->next;
            parse_redirection_target(r);
        } else if (t == tok_left_paren && command->arguments && !command->arguments->next &&
                   !command->assignments && !command->redirections) {
            expect(tok_right_paren);
            const char* name = command->arguments->text;
            if (!is_valid_name(name) || is_special_builtin_name(name))
                syntax_error("Bad function name");
            auto* f = new_node<function_node>(node_kind::function_definition);
            f->name = command->arguments->text;
            f->substitutions = command->arguments->substitutions;
            // The body may start on a later line and can be whatever parse_command accepts, with
            // its redirections included.
            check_flags = check_alias | check_keyword | check_newline;
            f->body = parse_command();
            return f;
        } else {
            push_back_token = true;
            return command;
        }
    }
}

node* parse_if() {
    auto* n = new_node<if_node>(node_kind::if_clause);
    n->test = parse_list(list_body);
    expect(tok_then);
    n->then_part = parse_list(list_body);
    if_node* last = n;
    int t;
    while ((t = next_token()) == tok_elif) {
        // Each elif becomes an if node in the else_part of the one before, so the chain nests to
        // the right and a single "fi" closes it.
        auto* elif = new_node<if_node>(node_kind::if_clause);
        elif->test = parse_list(list_body);
        expect(tok_then);
        elif->then_part = parse_list(list_body);
        last->else_part = elif;
        last = elif;
    }
    if (t == tok_else)
        last->else_part = parse_list(list_body);
    else
        push_back_token = true;
    expect(tok_fi);
    return n;
}

// Serves while and until alike: the condition is on the left, the body on the right, and the kind
// tells them apart.
node* parse_loop(node_kind kind) {
    auto* n = new_node<binary_node>(kind);
    n->left = parse_list(list_body);
    expect(tok_do);
    n->right = parse_list(list_body);
    expect(tok_done);
    return n;
}

node* parse_for() {
    if (next_token() != tok_word || word_quoted || !is_valid_name(word_text))
        syntax_error("Bad for loop variable");
    auto* n = new_node<for_node>(node_kind::for_loop);
    n->variable = word_text;
    check_flags = check_alias | check_keyword;
    int t = next_token();
    if (t == tok_in) {
        word_node** tail = &n->words;
        // No flags are set in this loop, so keywords after "in" are ordinary words. "for x in; do"
        // leaves the list empty, which differs from leaving out "in".
        while ((t = next_token()) == tok_word) {
            word_node* w = make_word();
            *tail = w;
            tail = &w->next;
        }
        if (t != tok_newline && t != tok_semicolon) unexpected_token(-1);
    } else {
        // The encoded form of "$@", laid out as scan_dollar writes it: marker, type, name, "=".
        // Loops without "in" share this one array, so nobody may change a word's text in place.
        static char all_parameters[] = {ctl_variable,
                                        static_cast<char>(var_type_plain | var_type_quoted), '@',
                                        '=', '\0'};
        auto* w = new_node<word_node>(node_kind::word);
        w->text = all_parameters;
        n->words = w;
        // In "for x do" the token just read is "do" itself and must be there for the check below.
        if (t != tok_newline && t != tok_semicolon) push_back_token = true;
    }
    check_flags = check_alias | check_keyword | check_newline;
    expect(tok_do);
    n->body = parse_list(list_body);
    expect(tok_done);
    return n;
}

node* parse_case() {
    if (next_token() != tok_word) unexpected_token(tok_word);
    auto* n = new_node<case_node>(node_kind::case_clause);
    n->subject = make_word();
    check_flags = check_alias | check_keyword | check_newline;
    expect(tok_in);
    case_item_node** tail = &n->items;
    for (;;) {
        // Patterns are not subject to aliases, but "esac" must be recognized where a pattern could
        // begin.
        check_flags = check_keyword | check_newline;
        int t = next_token();
        if (t == tok_esac) break;
        if (t == tok_left_paren) t = next_token();
        auto* item = new_node<case_item_node>(node_kind::case_item);
        word_node** patterns_tail = &item->patterns;
        for (;;) {
            // Whatever token stands here is taken as the pattern's text; a
            // missing ")" is what gets reported.
            word_node* w = make_word();
            *patterns_tail = w;
            patterns_tail = &w->next;
            t = next_token();
            if (t != tok_pipe) break;
            t = next_token();
        }
        if (t != tok_right_paren) unexpected_token(tok_right_paren);
        // This mode allows an empty body, as in "a) ;;".
        item->body = parse_list(list_substitution);
        *tail = item;
        tail = &item->next;
        check_flags = check_keyword | check_newline;
        t = next_token();
        // The last item may leave out ";;" and be closed by "esac" directly.
        if (t == tok_esac) break;
        if (t != tok_double_semicolon) unexpected_token(tok_double_semicolon);
    }
    return n;
}

node* parse_command() {
    depth_guard depth;
    node* n;
    int t = next_token();
    switch (t) {
    case tok_if:
        n = parse_if();
        break;
    case tok_while:
        n = parse_loop(node_kind::while_loop);
        break;
    case tok_until:
        n = parse_loop(node_kind::until_loop);
        break;
    case tok_for:
        n = parse_for();
        break;
    case tok_case:
        n = parse_case();
        break;
    case tok_left_paren: {
        // The subshell node holds its redirections itself, so it returns early and skips the
        // wrapper below.
        auto* s = new_node<redirected_node>(node_kind::subshell);
        s->command = parse_list(list_body);
        expect(tok_right_paren);
        s->redirections = parse_trailing_redirections();
        return s;
    }
    case tok_left_brace:
        // Braces only group: the result is the inner list, without a node of its own.
        n = parse_list(list_body);
        expect(tok_right_brace);
        break;
    case tok_word:
    case tok_redirection:
        // parse_simple_command reads its first token itself, so this one goes back.
        push_back_token = true;
        return parse_simple_command();
    default:
        unexpected_token(-1);
    }
    if (redirection_node* redirections = parse_trailing_redirections()) {
        auto* r = new_node<redirected_node>(node_kind::redirected);
        r->command = n;
        r->redirections = redirections;
        n = r;
    }
    return n;
}

}  // namespace

node* parse_command_line(bool interactive) {
    push_back_token = false;
    prompt_wanted = interactive;
    if (interactive) select_prompt(1);
    check_flags = 0;
    // Read without checks to recognize an empty line or the end of input. A word that is pushed
    // back is then tested for keywords and aliases when parse_list sets its flags.
    int t = next_token();
    if (t == tok_end_of_file) return end_of_file_tree;
    if (t == tok_newline) return nullptr;
    push_back_token = true;
    return parse_list(list_top);
}

// A raised error can leave a pushed-back token, unread here-documents or a nesting count behind.
// This clears them, so they do not carry over into the next command.
void reset_parser_state() {
    push_back_token = false;
    check_flags = 0;
    pending_here_documents = nullptr;
    inside_backquotes = 0;
    parse_depth = 0;
    alias_blank_continues = false;
}

const char* token_display_name(int t) {
    // The bounds are those of token_names, whose last entry belongs to tok_right_brace.
    if (t < 0 || t > tok_right_brace) return "";
    return token_names[t];
}

bool is_keyword(const char* text) { return keyword_token(text) >= 0; }
