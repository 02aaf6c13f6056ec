// A command tree rendered back into text for job listings.
#include <cstdlib>
#include <cstring>

#include "shell/errors.h"
#include "shell/jobs.h"
#include "shell/nodes.h"

namespace {

// Turns a parsed command tree back into one line of shell text. command_text starts a growing
// buffer, add_tree walks the nodes recursively and appends keywords and separators, and add_word
// decodes the control bytes embedded in words into quotes, ${...} and $((...)). The result is a
// summary: command substitutions, here-documents and function bodies appear as "...". The buffer
// frees itself unless release hands it to the caller.
class text_builder {
public:
    ~text_builder() { free(data_); }
    void add(const char* text) { add(text, strlen(text)); }
    void add(const char* text, size_t length) {
        // The extra byte is for the null written below, which keeps the buffer a valid string
        // after every add.
        if (length_ + length + 1 > capacity_) grow(length_ + length + 1);
        memcpy(data_ + length_, text, length);
        length_ += length;
        data_[length_] = '\0';
    }
    void add(char c) { add(&c, 1); }
    // Passes ownership to the caller, who must free() the text. This has to be the last call on a
    // builder, since the length and capacity are not reset.
    char* release() {
        // When nothing was added, this allocates an empty string, so the caller gets "" and not
        // null.
        if (!data_) add("", 0);
        char* result = data_;
        data_ = nullptr;
        return result;
    }

private:
    void grow(size_t wanted) {
        // Doubling from 64 keeps repeated small adds cheap: a request for 150 bytes gives 256.
        size_t size = capacity_ ? capacity_ : 64;
        while (size < wanted) size *= 2;
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // allocated, and data_ must still own it.
        auto* grown = static_cast<char*>(realloc(data_, size));
        if (!grown) shell_error("memory exhausted");
        data_ = grown;
        capacity_ = size;
    }
    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

const char* operator_text(unsigned type) {
    switch (type & var_type_mask) {
    case var_type_default: return "-";
    case var_type_alternative: return "+";
    case var_type_error: return "?";
    case var_type_assign: return "=";
    case var_type_trim_right: return "%";
    case var_type_trim_right_longest: return "%%";
    case var_type_trim_left: return "#";
    case var_type_trim_left_longest: return "##";
    default: return "";
    }
}

// Decodes one word in a single pass. in_quotes tracks whether a double quote is open in the
// output, so a quoted plain expansion of x comes out as "${x}" with its quotes: quote_to opens
// them and the end of the word closes them.
void add_word(text_builder& out, const char* text) {
    bool in_quotes = false;
    // Adds a quote only when the state has to change, so neighbouring quoted expansions share one
    // pair.
    auto quote_to = [&](bool wanted) {
        if (wanted != in_quotes) {
            out.add('"');
            in_quotes = wanted;
        }
    };
    auto literal = [&](char c) {
        if (c == '\'' || c == '\\' || c == '"' || c == '$') out.add('\\');
        out.add(c);
    };
    for (const char* p = text; *p; ++p) {
        char c = *p;
        switch (c) {
        case ctl_escape:
            // The byte after the escape is consumed here as an ordinary character, even if it has
            // the value of a control byte. The test keeps p from passing the end of the word.
            if (p[1]) literal(*++p);
            break;
        case ctl_quote_mark:
            out.add('"');
            in_quotes = !in_quotes;
            break;
        case ctl_variable: {
            // The marker is followed by a type byte, the name and '='. The type byte holds the
            // operation under var_type_mask plus the quoted and colon bits.
            unsigned type = static_cast<unsigned char>(*++p);
            quote_to((type & var_type_quoted) != 0);
            bool length = (type & var_type_mask) == var_type_length;
            out.add(length ? "${#" : "${");
            const char* name = ++p;
            while (*p && *p != '=') ++p;
            out.add(name, static_cast<size_t>(p - name));
            // Without the '=' p already stands on the terminator, and the loop's own ++p would
            // step past it.
            if (!*p) return;
            unsigned operation = type & var_type_mask;
            // A plain expansion is closed at once. The other kinds stay open while the loop
            // renders their operand, and ctl_end_variable adds the brace.
            if (operation == var_type_plain) {
                out.add('}');
            } else if (!length) {
                // The <= relies on the numeric order of the var_type constants to leave the
                // trimming operators without a colon, so reordering those constants changes the
                // output. With the colon bit, a default expansion reads ${x:-word}.
                if ((type & var_type_colon) && operation <= var_type_assign) out.add(':');
                out.add(operator_text(type));
            }
            break;
        }
        case ctl_end_variable:
            out.add('}');
            break;
        case ctl_command:
        case ctl_command_quoted:
            quote_to(c == ctl_command_quoted);
            out.add("$(...)");
            break;
        case ctl_arith:
            out.add("$((");
            if (p[1]) ++p;   // the quote byte
            break;
        case ctl_end_arith:
            out.add("))");
            break;
        default:
            literal(c);
            break;
        }
    }
    if (in_quotes) out.add('"');
}

void add_tree(text_builder& out, const node* tree);

// Writes descriptor, operator and target without spaces: descriptor 2 duplicated from 1 gives
// 2>&1, and a negative duplicate gives 2>&-.
void add_redirection(text_builder& out, const redirection_node* r) {
    static const char* const operators[] = {">", ">|", "<", "<>", ">>", ">&", "<&"};
    // Handled first because these two kinds have no entry in the operators array.
    if (r->kind == node_kind::here_document_literal || r->kind == node_kind::here_document_expanded) {
        out.add("<<...");
        return;
    }
    // The descriptor becomes a single character, so the digit is right for 0 to 9.
    out.add(static_cast<char>('0' + r->fd));
    // The array is indexed by distance from redirect_output, so its order must follow the
    // node_kind enumerators from there on.
    out.add(operators[static_cast<int>(r->kind) - static_cast<int>(node_kind::redirect_output)]);
    bool duplication = r->kind == node_kind::dup_output || r->kind == node_kind::dup_input;
    // A duplication that still has a target word prints that word; the number is used only when
    // there is none.
    if (duplication && !r->target) {
        out.add(r->duplicate < 0 ? '-' : static_cast<char>('0' + r->duplicate));
    } else if (r->target) {
        add_word(out, r->target->text);
    }
}

// first belongs to the caller and stays valid across calls, so a redirection after the words gets
// a space, while one that opens the command does not.
void add_words(text_builder& out, const word_node* words, bool& first) {
    for (; words; words = words->next) {
        if (!first) out.add(' ');
        first = false;
        add_word(out, words->text);
    }
}

void add_tree(text_builder& out, const node* tree) {
    // Lets callers pass absent parts, such as an empty body, without testing them.
    if (!tree) return;
    switch (tree->kind) {
    case node_kind::simple_command: {
        auto* n = static_cast<const simple_command_node*>(tree);
        bool first = true;
        add_words(out, n->arguments, first);
        for (const redirection_node* r = n->redirections; r; r = r->next) {
            if (!first) out.add(' ');
            first = false;
            add_redirection(out, r);
        }
        break;
    }
    case node_kind::pipeline: {
        auto* n = static_cast<const pipeline_node*>(tree);
        for (const node_list* cell = n->commands; cell; cell = cell->next) {
            add_tree(out, cell->item);
            if (cell->next) out.add(" | ");
        }
        break;
    }
    // Only the inner command is shown; the redirections and the background mark are left out.
    case node_kind::redirected:
    case node_kind::background:
        add_tree(out, static_cast<const redirected_node*>(tree)->command);
        break;
    case node_kind::subshell:
        out.add('(');
        add_tree(out, static_cast<const redirected_node*>(tree)->command);
        out.add(')');
        break;
    case node_kind::and_list:
    case node_kind::or_list:
    case node_kind::command_sequence: {
        auto* n = static_cast<const binary_node*>(tree);
        add_tree(out, n->left);
        out.add(tree->kind == node_kind::and_list  ? " && "
                : tree->kind == node_kind::or_list ? " || "
                                                   : "; ");
        add_tree(out, n->right);
        break;
    }
    case node_kind::if_clause: {
        auto* n = static_cast<const if_node*>(tree);
        out.add("if ");
        add_tree(out, n->test);
        out.add("; then ");
        add_tree(out, n->then_part);
        if (n->else_part) {
            out.add("; else ");
            add_tree(out, n->else_part);
        }
        out.add("; fi");
        break;
    }
    case node_kind::while_loop:
    case node_kind::until_loop: {
        auto* n = static_cast<const binary_node*>(tree);
        out.add(tree->kind == node_kind::while_loop ? "while " : "until ");
        add_tree(out, n->left);
        out.add("; do ");
        add_tree(out, n->right);
        out.add("; done");
        break;
    }
    case node_kind::for_loop: {
        auto* n = static_cast<const for_node*>(tree);
        out.add("for ");
        out.add(n->variable);
        out.add(" in ");
        bool first = true;
        add_words(out, n->words, first);
        out.add("; do ");
        add_tree(out, n->body);
        out.add("; done");
        break;
    }
    case node_kind::case_clause: {
        auto* n = static_cast<const case_node*>(tree);
        out.add("case ");
        if (n->subject) add_word(out, n->subject->text);
        out.add(" in ");
        for (const case_item_node* item = n->items; item; item = item->next) {
            if (item->patterns) add_word(out, item->patterns->text);
            out.add(") ");
            add_tree(out, item->body);
            out.add(";; ");
        }
        out.add("esac");
        break;
    }
    case node_kind::function_definition:
        out.add(static_cast<const function_node*>(tree)->name);
        out.add("() { ... }");
        break;
    case node_kind::not_command:
        out.add('!');
        add_tree(out, static_cast<const not_node*>(tree)->command);
        break;
    default:
        break;
    }
}

}  // namespace

// For a pipeline of "sleep 5" and "wc" the result is "sleep 5 | wc". The caller owns the text and
// releases it with free().
char* command_text(const node* tree) {
    text_builder out;
    add_tree(out, tree);
    return out.release();
}
