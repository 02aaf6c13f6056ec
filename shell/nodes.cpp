// Copying a parsed tree out of the stack into one heap block (function
// bodies): one pass measures, the second copies, nodes first, texts after.
#include "shell/nodes.h"

#include <cstring>

namespace {

// Copies a parsed tree into a single block supplied by the caller, nodes from its start and
// strings packed behind them. One walk, tree_copier, serves two purposes: without a block, take
// and text only add up sizes and return null; with one they also copy and advance their cursors.
// size_of_tree measures so that the caller can provide the block; copy_tree measures again to find
// where the strings begin, then copies. Both passes must visit the same nodes and texts, or the
// copy would run past its areas.
size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// A kind that gets a record of its own needs a case here: the default takes it for a redirection,
// and take would then reserve and copy the wrong number of bytes.
size_t record_size(node_kind kind) {
    switch (kind) {
    case node_kind::simple_command: return sizeof(simple_command_node);
    case node_kind::pipeline: return sizeof(pipeline_node);
    case node_kind::redirected:
    case node_kind::background:
    case node_kind::subshell: return sizeof(redirected_node);
    case node_kind::and_list:
    case node_kind::or_list:
    case node_kind::command_sequence:
    case node_kind::while_loop:
    case node_kind::until_loop: return sizeof(binary_node);
    case node_kind::if_clause: return sizeof(if_node);
    case node_kind::for_loop: return sizeof(for_node);
    case node_kind::case_clause: return sizeof(case_node);
    case node_kind::case_item: return sizeof(case_item_node);
    case node_kind::function_definition: return sizeof(function_node);
    case node_kind::word: return sizeof(word_node);
    case node_kind::not_command: return sizeof(not_node);
    default: return sizeof(redirection_node);
    }
}

class tree_copier {
public:
    // measuring: no block; the sizes are summed.
    explicit tree_copier(char* block, size_t node_bytes)
        : nodes_(block), strings_(block ? block + node_bytes : nullptr) {}
    size_t node_bytes = 0;
    size_t string_bytes = 0;

    // For a; b; c, held as seq(a, seq(b, c)), the loop copies both sequence nodes and c goes to
    // copy_one, so a long list does not deepen the recursion. slot is the field that must point to
    // the next copy.
    node* copy(const node* n) {
        node* first = nullptr;
        node** slot = &first;
        // Sequences chain to the right: walk them in a loop.
        while (n && n->kind == node_kind::command_sequence) {
            auto* from = static_cast<const binary_node*>(n);
            auto* to = take<binary_node>(from);
            if (to) to->left = copy(from->left);
            else copy(from->left);
            if (to) *slot = to;
            slot = to ? &to->right : slot;
            n = from->right;
        }
        node* last = copy_one(n);
        // Replaces the pointer into the source tree that memcpy left in the last sequence's right
        // field, also when the new value is null.
        if (nodes_) *slot = last;
        return nodes_ ? first : nullptr;
    }

private:
    char* nodes_;
    char* strings_;

    template <typename T>
    T* take(const T* from) {
        // The cursor moves by a multiple of 8 so that the next node is aligned: a 20-byte record
        // takes 24.
        size_t size = round8(record_size(from->kind));
        node_bytes += size;
        if (!nodes_) return nullptr;
        T* to = reinterpret_cast<T*>(nodes_);
        nodes_ += size;
        // Pointer members still lead into the source tree after this; the caller must overwrite
        // each of them, while plain members such as fd are already right.
        memcpy(static_cast<void*>(to), from, record_size(from->kind));
        return to;
    }

    char* text(const char* s) {
        if (!s) return nullptr;
        size_t length = strlen(s) + 1;
        string_bytes += length;
        if (!strings_) return nullptr;
        char* to = strings_;
        memcpy(to, s, length);
        strings_ += length;
        return to;
    }

    node_list* list(const node_list* cells) {
        node_list* first = nullptr;
        node_list** slot = &first;
        for (; cells; cells = cells->next) {
            // Counted before the item but placed after it; the order may differ because only the
            // total has to match.
            node_bytes += round8(sizeof(node_list));
            node* item = copy(cells->item);
            if (!nodes_) continue;
            auto* cell = reinterpret_cast<node_list*>(nodes_);
            nodes_ += round8(sizeof(node_list));
            cell->item = item;
            cell->next = nullptr;
            *slot = cell;
            slot = &cell->next;
        }
        return first;
    }

    word_node* words(const word_node* w) {
        word_node* first = nullptr;
        word_node** slot = &first;
        for (; w; w = w->next) {
            word_node* to = take(w);
            char* t = text(w->text);
            node_list* subs = list(w->substitutions);
            // Measuring stops here, after the text and substitutions have been counted; testing
            // earlier would leave them out of the sum.
            if (!to) continue;
            to->text = t;
            to->substitutions = subs;
            to->next = nullptr;
            *slot = to;
            slot = &to->next;
        }
        return first;
    }

    redirection_node* redirections(const redirection_node* r) {
        redirection_node* first = nullptr;
        redirection_node** slot = &first;
        for (; r; r = r->next) {
            redirection_node* to = take(r);
            word_node* target = words(r->target);
            if (!to) continue;
            to->target = target;
            // The copy starts without an expansion; the source's pointer would lead outside the
            // block.
            to->expanded = nullptr;
            to->next = nullptr;
            *slot = to;
            slot = &to->next;
        }
        return first;
    }

    // Each branch takes its own record first, then copies the children whether or not there is a
    // block, and fills the record last. The children must stay outside the if, or the measuring
    // pass would miss them.
    node* copy_one(const node* n) {
        if (!n) return nullptr;
        switch (n->kind) {
        case node_kind::simple_command: {
            auto* from = static_cast<const simple_command_node*>(n);
            auto* to = take(from);
            word_node* a = words(from->assignments);
            word_node* b = words(from->arguments);
            redirection_node* r = redirections(from->redirections);
            if (to) *to = {{n->kind}, from->line, a, b, r};
            return to;
        }
        case node_kind::pipeline: {
            auto* from = static_cast<const pipeline_node*>(n);
            auto* to = take(from);
            node_list* commands = list(from->commands);
            if (to) to->commands = commands;
            return to;
        }
        case node_kind::redirected:
        case node_kind::background:
        case node_kind::subshell: {
            auto* from = static_cast<const redirected_node*>(n);
            auto* to = take(from);
            node* command = copy(from->command);
            redirection_node* r = redirections(from->redirections);
            if (to) *to = {{n->kind}, command, r};
            return to;
        }
        case node_kind::and_list:
        case node_kind::or_list:
        case node_kind::command_sequence:
        case node_kind::while_loop:
        case node_kind::until_loop: {
            auto* from = static_cast<const binary_node*>(n);
            auto* to = take(from);
            node* left = copy(from->left);
            node* right = copy(from->right);
            if (to) *to = {{n->kind}, left, right};
            return to;
        }
        case node_kind::if_clause: {
            auto* from = static_cast<const if_node*>(n);
            auto* to = take(from);
            node* test = copy(from->test);
            node* then_part = copy(from->then_part);
            node* else_part = copy(from->else_part);
            if (to) *to = {{n->kind}, test, then_part, else_part};
            return to;
        }
        case node_kind::for_loop: {
            auto* from = static_cast<const for_node*>(n);
            auto* to = take(from);
            word_node* w = words(from->words);
            node* body = copy(from->body);
            char* variable = text(from->variable);
            if (to) *to = {{n->kind}, w, body, variable};
            return to;
        }
        case node_kind::case_clause: {
            auto* from = static_cast<const case_node*>(n);
            auto* to = take(from);
            word_node* subject = words(from->subject);
            case_item_node* first = nullptr;
            case_item_node** slot = &first;
            // Items are chained by next and handled here, since copy_one has no branch for
            // case_item and would read one as a redirection.
            for (const case_item_node* item = from->items; item; item = item->next) {
                case_item_node* copied = take(item);
                word_node* patterns = words(item->patterns);
                node* body = copy(item->body);
                if (!copied) continue;
                *copied = {{item->kind}, nullptr, patterns, body};
                *slot = copied;
                slot = &copied->next;
            }
            if (to) *to = {{n->kind}, subject, first};
            return to;
        }
        case node_kind::function_definition: {
            auto* from = static_cast<const function_node*>(n);
            auto* to = take(from);
            node* body = copy(from->body);
            char* name = text(from->name);
            node_list* subs = list(from->substitutions);
            if (to) *to = {{n->kind}, body, name, subs};
            return to;
        }
        case node_kind::word:
            return words(static_cast<const word_node*>(n));
        case node_kind::not_command: {
            auto* from = static_cast<const not_node*>(n);
            auto* to = take(from);
            node* command = copy(from->command);
            if (to) to->command = command;
            return to;
        }
        default:
            return redirections(static_cast<const redirection_node*>(n));
        }
    }
};

}  // namespace

size_t size_of_tree(const node* tree) {
    tree_copier measure(nullptr, 0);
    measure.copy(tree);
    // For echo hi with 8-byte pointers, one command node and two word nodes of 32 bytes each make
    // 96 and the texts 5 + 3, so 104 in total.
    return measure.node_bytes + measure.string_bytes;
}

// block must be aligned for the nodes and hold at least size_of_tree(tree) bytes, and the tree
// must not change between the two calls. The root is taken first, so the result equals block; a
// null tree gives null.
node* copy_tree(const node* tree, void* block, size_t size) {
    tree_copier measure(nullptr, 0);
    // Measured again because the strings start after the nodes alone, a boundary that the total in
    // size does not give.
    measure.copy(tree);
    (void)size;
    tree_copier copier(static_cast<char*>(block), measure.node_bytes);
    return copier.copy(tree);
}
