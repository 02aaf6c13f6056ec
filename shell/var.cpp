// The variable table: 39 chains of "name=value" records, the built-in
// variables with their change hooks, and the environment of executed programs.
#include "shell/var.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/common.h"
#include "shell/errors.h"
#include "shell/exec.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/output.h"

namespace {

// Stores each variable as one "name=value" text in a hashed, chained record, so an environment is
// simply a list of pointers to those texts. set_variable, assign_list and import_environment all
// end in assign, which refuses read-only variables, runs the change hook and settles who owns the
// text. The flags carry that ownership, and every free of a text depends on them. init_variables
// has to run before import_environment, so that an inherited PATH lands in the built-in record and
// reaches its hook. Changes to chains and texts are made with interrupts off, so an interrupt
// cannot leave a record half updated.
constexpr int bucket_count = 39;
var_entry* table[bucket_count];
char** temporary_assignments;

void* heap_alloc(size_t size) {
    void* p = malloc(size);
    // Callers use the result unchecked: shell_error unwinds instead of returning.
    if (p == nullptr) shell_error("memory exhausted");
    return p;
}

// Accepts both forms of a text: "PATH=/bin" and "PATH" both give 4.
size_t name_length(const char* text) {
    const char* p = text;
    while (*p != '\0' && *p != '=') ++p;
    return static_cast<size_t>(p - text);
}

int bucket_of(const char* name, size_t length) {
    // The first character weighs 17 times in all. For "PS1" the sum is 80 * 16 + 80 + 83 + 49 =
    // 1492, and 1492 % 39 puts it in chain 10.
    unsigned sum = static_cast<unsigned char>(name[0]) * 16u;
    for (size_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(name[i]);
    return static_cast<int>(sum % bucket_count);
}

// The record's name equals name[0..length).
bool same_name(const char* text, const char* name, size_t length) {
    return strncmp(text, name, length) == 0 && (text[length] == '\0' || text[length] == '=');
}

// Returns the pointer that leads to the record, not the record, so that unset_variable can unlink
// it without looking for its predecessor. Null when the name is empty or absent.
var_entry** find_link(const char* name, size_t length) {
    if (length == 0) return nullptr;
    var_entry** link = &table[bucket_of(name, length)];
    for (; *link != nullptr; link = &(*link)->chain_next) {
        if (same_name((*link)->text, name, length)) return link;
    }
    return nullptr;
}

// "A=" gives the empty text, a bare "A" gives null.
const char* value_of(const var_entry* v) {
    const char* eq = strchr(v->text, '=');
    return eq != nullptr ? eq + 1 : nullptr;
}

bool owns_text(int flags) {
    return (flags & (var_fixed_text | var_stack_text)) == 0;
}

void mail_hook(const char* value) {
    if (mail_changed_hook != nullptr) mail_changed_hook(value);
}

void path_hook(const char* value) {
    path_changed(value != nullptr ? value : "");
}

void optind_hook(const char* value) {
    positional.getopts_index = value != nullptr ? parse_shell_number(value) : 1;
    // A new OPTIND starts at the beginning of an argument, so any position inside a group of
    // letters is dropped.
    positional.getopts_offset = -1;
}

// The records are static and their texts literals, so neither may ever reach free.
constexpr int builtin_flags = var_fixed_record | var_fixed_text;
var_entry builtin_ifs, builtin_mail, builtin_mailpath, builtin_path, builtin_ps1, builtin_ps2,
    builtin_ps4, builtin_optind;

struct builtin_variable {
    var_entry* record;
    const char* text;
    int flags;
    void (*change_hook)(const char* value);
};

// Created at start in this order.
const builtin_variable builtin_variables[] = {
    {&builtin_ifs, "IFS= \t\n", builtin_flags, nullptr},
    {&builtin_mail, "MAIL", builtin_flags | var_unset, mail_hook},
    {&builtin_mailpath, "MAILPATH", builtin_flags | var_unset, mail_hook},
    {&builtin_path, "PATH=/sbin:/usr/sbin:/bin:/usr/bin", builtin_flags, path_hook},
    {&builtin_ps1, "PS1=$ ", builtin_flags, nullptr},
    {&builtin_ps2, "PS2=> ", builtin_flags, nullptr},
    {&builtin_ps4, "PS4=+ ", builtin_flags, nullptr},
    {&builtin_optind, "OPTIND=1", builtin_flags, optind_hook},
};

const char* value_or_empty(const var_entry& v) {
    if (v.flags & var_unset) return "";
    const char* value = value_of(&v);
    return value != nullptr ? value : "";
}

char* join_name_value(const char* name, size_t length, const char* value) {
    size_t value_length = value != nullptr ? strlen(value) : 0;
    // The 2 covers "=" and the terminator: "A" with "xy" takes 1 + 2 + 2 = 5 bytes. A null value
    // leaves the bare name, the form an unset variable has.
    char* text = static_cast<char*>(heap_alloc(length + value_length + 2));
    memcpy(text, name, length);
    if (value != nullptr) {
        text[length] = '=';
        memcpy(text + length + 1, value, value_length + 1);
    } else {
        text[length] = '\0';
    }
    return text;
}

}  // namespace

void (*mail_changed_hook)(const char* value);
// values stays null until init_variables points it at an empty list; the other fields already
// describe no parameters and an option scan not yet begun.
positional_parameters positional = {0, 1, -1, false, nullptr};

void init_variables(bool root) {
    for (const builtin_variable& b : builtin_variables) {
        var_entry* v = b.record;
        *v = var_entry{nullptr, b.flags, b.text, b.change_hook};
        // Only the value differs, so the name still hashes to the same chain.
        if (v == &builtin_ps1 && root) v->text = "PS1=# ";
        var_entry*& head = table[bucket_of(v->text, name_length(v->text))];
        v->chain_next = head;
        head = v;
    }
    // Static and not marked heap_owned, so free_positional leaves it alone and loops can walk
    // values without a null check.
    static char* no_parameters[] = {nullptr};
    if (positional.values == nullptr) positional.values = no_parameters;
}

void import_environment(char** envp) {
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq == nullptr || eq == *e) continue;
        // Field splitting must not depend on what the caller left in IFS.
        if (eq - *e == 3 && strncmp(*e, "IFS", 3) == 0) continue;
        // The text is not copied: the table points into envp, whose strings must stay in place as
        // long as the variable keeps them.
        assign(*e, var_export | var_fixed_text);
    }
    // Set after the import, so a PPID inherited from the parent is replaced by the real one.
    char ppid[16];
    snprintf(ppid, sizeof ppid, "%u", static_cast<unsigned>(getppid()));
    set_variable("PPID", ppid, 0);
}

void assign(const char* text, int flags) {
    // A text handed over by the caller is freed on every path that does not keep it.
    struct given_text {
        const char* text;
        ~given_text() { free(const_cast<char*>(text)); }
    } given{(flags & var_text_given) ? text : nullptr};
    if (option_on(opt_allexport)) flags |= var_export;
    size_t length = name_length(text);
    var_entry** link = find_link(text, length);
    var_entry* v = link != nullptr ? *link : nullptr;
    // Tested before var_no_set returns, so a call with that flag still raises for a read-only
    // variable.
    if (v != nullptr && (v->flags & var_readonly)) {
        shell_error("%.*s: is read only", static_cast<int>(length), text);
    }
    if (flags & var_no_set) return;
    const char* eq = text[length] == '=' ? text + length + 1 : nullptr;
    // shell_error may leave the function while interrupts are off; the guard puts the depth back
    // on that path.
    interrupt_depth_guard restore_depth;
    interrupts_off();
    if (v != nullptr) {
        // The hook gets the new value as an argument because the record still holds the old text
        // at this point.
        if (v->change_hook != nullptr && !(flags & var_no_hook)) v->change_hook(eq);
        if (owns_text(v->flags)) free(const_cast<char*>(v->text));
        // Properties of the variable, such as export, survive an assignment. The bits dropped here
        // describe the old text, which is how assigning to an unset variable makes it set again.
        flags |= v->flags & ~(var_fixed_text | var_stack_text | var_text_given | var_unset);
    } else {
        v = static_cast<var_entry*>(heap_alloc(sizeof(var_entry)));
        var_entry*& head = table[bucket_of(text, length)];
        *v = var_entry{head, 0, "", nullptr};
        head = v;
    }
    if (!(flags & (var_fixed_text | var_stack_text | var_text_given))) {
        size_t size = strlen(text) + 1;
        char* copy = static_cast<char*>(malloc(size));
        if (copy == nullptr) {
            v->text = "";   // keeps the record consistent before the error unwinds
            v->flags = (flags & ~(var_text_given)) | var_fixed_text;
            shell_error("memory exhausted");
        }
        text = static_cast<const char*>(memcpy(copy, text, size));
    }
    // From here on the record owns the text, so the destructor must not free it.
    given.text = nullptr;
    v->text = text;
    v->flags = flags & ~(var_text_given | var_no_hook | var_no_set);
    interrupts_on();
}

void set_variable(const char* name, const char* value, int flags) {
    const char* end = end_of_name(name);
    // The whole name has to be valid, so "A-B" and the empty name are refused before anything is
    // allocated.
    if (end == name || *end != '\0') {
        size_t length = value == nullptr ? strlen(name) : name_length(name);
        shell_error("%.*s: bad variable name", static_cast<int>(length), name);
    }
    char* text = join_name_value(name, static_cast<size_t>(end - name), value);
    if (value == nullptr) flags |= var_unset;
    // assign takes over the joined text, or frees it if it raises, so it is not copied a second
    // time.
    assign(text, flags | var_text_given);
}

void assign_list(char** list, int flags) {
    for (; list != nullptr && *list != nullptr; ++list) assign(*list, flags);
}

var_entry* find_variable(const char* name) {
    var_entry** link = find_link(name, name_length(name));
    return link != nullptr ? *link : nullptr;
}

const char* variable_value(const char* name, size_t length) {
    var_entry** link = find_link(name, length);
    if (link == nullptr || ((*link)->flags & var_unset)) return nullptr;
    return value_of(*link);
}

const char* variable_value(const char* name) {
    return variable_value(name, strlen(name));
}

void set_temporary_assignments(char** list) {
    temporary_assignments = list;
}

const char* builtin_variable_value(const char* name) {
    size_t length = strlen(name);
    for (char** t = temporary_assignments; t != nullptr && *t != nullptr; ++t) {
        // same_name also accepts a bare name, so the "=" is checked separately before the value is
        // taken.
        if (same_name(*t, name, length) && (*t)[length] == '=') return *t + length + 1;
    }
    return variable_value(name, length);
}

int unset_variable(const char* name) {
    size_t length = name_length(name);
    var_entry** link = find_link(name, length);
    if (link == nullptr) return 2;
    var_entry* v = *link;
    if (v->flags & var_readonly) return 1;
    // A record already marked unset is left in the table; undo_locals clears var_unset first to
    // get past this test.
    if (v->flags & var_unset) return 0;
    if (v->flags & var_fixed_record) {
        // Going through assign runs the change hook with null and reuses the record, so v is still
        // valid for the line after.
        assign(join_name_value(name, length, nullptr), var_unset | var_text_given);
        v->flags &= ~var_export;
        return 0;
    }
    interrupts_off();
    *link = v->chain_next;
    if (owns_text(v->flags)) free(const_cast<char*>(v->text));
    free(v);
    interrupts_on();
    return 0;
}

char** collect_variables(int on, int off) {
    // A flag in off must be clear and one in on must be set. For the environment the mask is 0x21:
    // flags 0x09 give 0x01 and match, while 0x21 (exported but unset) does not.
    int mask = on | off;
    size_t count = 0;
    for (var_entry* head : table) {
        for (var_entry* v = head; v != nullptr; v = v->chain_next) count += (v->flags & mask) == on;
    }
    char** list = static_cast<char**>(stack_alloc((count + 1) * sizeof(char*)));
    char** out = list;
    for (var_entry* head : table) {
        for (var_entry* v = head; v != nullptr; v = v->chain_next) {
            if ((v->flags & mask) == on) *out++ = const_cast<char*>(v->text);
        }
    }
    *out = nullptr;
    // The entries point at the table's own texts, so the list is good only until one of those
    // variables is assigned or unset.
    return list;
}

namespace {

int compare_by_name(const void* a, const void* b) {
    const unsigned char* x = *static_cast<const unsigned char* const*>(a);
    const unsigned char* y = *static_cast<const unsigned char* const*>(b);
    for (;; ++x, ++y) {
        // "=" counts as the end of the name. Compared as a character (61) it would sort after the
        // digits, putting "A1=x" before "A=y".
        int cx = *x == '=' ? 0 : *x, cy = *y == '=' ? 0 : *y;
        if (cx != cy) return cx - cy;
        if (cx == 0) return 0;
    }
}

}  // namespace

void show_variables(const char* prefix, int on, int off) {
    stack_mark_scope mark;
    char** list = collect_variables(on, off);
    size_t count = 0;
    while (list[count] != nullptr) ++count;
    qsort(list, count, sizeof(char*), compare_by_name);
    for (size_t i = 0; i < count; ++i) {
        const char* text = list[i];
        size_t length = name_length(text);
        out_string(prefix, stdout);
        if (*prefix != '\0') out_string(" ", stdout);
        fwrite(text, 1, length, stdout);
        if (text[length] == '=') {
            out_string("=", stdout);
            out_single_quoted(text + length + 1, stdout);
        }
        out_string("\n", stdout);
    }
}

// These read the static records directly, without hashing; that works because a built-in record is
// never freed or replaced.
const char* path_value() { return value_or_empty(builtin_path); }
const char* ps1_value() { return value_or_empty(builtin_ps1); }
const char* ps2_value() { return value_or_empty(builtin_ps2); }
const char* ps4_value() { return value_or_empty(builtin_ps4); }

// Keeps an unset IFS (null) apart from an empty one (""), which value_or_empty alone would merge.
const char* ifs_value() {
    return (builtin_ifs.flags & var_unset) ? nullptr : value_or_empty(builtin_ifs);
}

void release_variables() {
    // Locals come first: undoing them puts back the saved texts and flags, which the loop below
    // needs to free the right things.
    undo_locals(local_variables);
    local_variables = nullptr;
    for (var_entry*& head : table) {
        while (head != nullptr) {
            var_entry* v = head;
            head = v->chain_next;
            if (owns_text(v->flags)) free(const_cast<char*>(v->text));
            // Built-in records outlive the table, so they are left with an unowned empty text that
            // path_value and the others can still read.
            v->text = "";
            v->flags |= var_fixed_text;
            v->chain_next = nullptr;
            if (!(v->flags & var_fixed_record)) free(v);
        }
    }
    free_positional(positional);
}
