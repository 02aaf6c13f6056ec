// The alias table and the alias and unalias builtins.
#include "shell/alias.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/output.h"

namespace {

// Keeps aliases in a fixed array of hash chains and lets the shell define, look up, print and
// remove them. Two flags let removal cooperate with an alias whose text is still being read: such
// an entry is marked dead and stays in its chain, hidden from lookup, until free_alias takes it
// out or set_alias revives it. The changes made by set_alias, remove_all_aliases and
// unalias_builtin run between interrupts_off and interrupts_on.
constexpr int alias_buckets = 39;
alias_entry* alias_table[alias_buckets];

alias_entry** bucket_of(const char* name) {
    // The first byte counts 16 times here and once more in the loop: "ll" gives 1728 + 216 = 1944,
    // and 1944 % 39 is bucket 33.
    unsigned hash = static_cast<unsigned char>(*name) * 16u;
    for (const char* p = name; *p; ++p) hash += static_cast<unsigned char>(*p);
    return &alias_table[hash % alias_buckets];
}

char* heap_copy(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) shell_error("memory exhausted");
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void unlink_alias(alias_entry* alias) {
    // link is the address of the pointer that leads to the entry, so the head of a bucket needs no
    // case of its own. The name must still be allocated, as it selects the bucket.
    for (alias_entry** link = bucket_of(alias->name); *link; link = &(*link)->chain_next) {
        if (*link == alias) {
            *link = alias->chain_next;
            return;
        }
    }
}

// Removes now, or flags for removal once its text is no longer read.
void remove_alias(alias_entry* alias) {
    if (alias->flags & alias_in_use) {
        alias->flags |= alias_dead;
        return;
    }
    unlink_alias(alias);
    free(alias->name);
    free(alias->value);
    free(alias);
}

}  // namespace

alias_entry* alias_lookup(const char* name, bool skip_in_use) {
    for (alias_entry* a = *bucket_of(name); a; a = a->chain_next) {
        if (strcmp(a->name, name) == 0) {
            // A name occurs once in a chain, so the search can end at a dead entry.
            if (a->flags & alias_dead) return nullptr;
            if (skip_in_use && (a->flags & alias_in_use)) return nullptr;
            return a;
        }
    }
    return nullptr;
}

void set_alias(const char* name, const char* value) {
    interrupts_off();
    alias_entry* alias = nullptr;
    // alias_lookup would hide a dead entry, and a second entry of the same name would then be
    // added; so the chain is searched here.
    for (alias_entry* a = *bucket_of(name); a; a = a->chain_next)
        if (strcmp(a->name, name) == 0) alias = a;
    char* new_value = heap_copy(value, strlen(value));
    if (alias) {
        // A text being read stays valid until its push is popped.
        if (!(alias->flags & alias_in_use)) free(alias->value);
        alias->value = new_value;
        // Setting a dead alias again brings it back; alias_in_use is left as it was.
        alias->flags &= ~alias_dead;
    } else {
        alias = static_cast<alias_entry*>(calloc(1, sizeof(alias_entry)));
        if (!alias) shell_error("memory exhausted");
        alias->name = heap_copy(name, strlen(name));
        alias->value = new_value;
        alias_entry** link = bucket_of(name);
        while (*link) link = &(*link)->chain_next;
        *link = alias;
    }
    interrupts_on();
}

void free_alias(alias_entry* alias) {
    // With this flag still set remove_alias would merely mark the entry. The caller must know that
    // the alias is dead, since that is not tested here.
    alias->flags &= ~alias_in_use;
    remove_alias(alias);
}

void remove_all_aliases() {
    interrupts_off();
    for (alias_entry*& head : alias_table) {
        alias_entry* a = head;
        while (a) {
            // Read first, because remove_alias may free a.
            alias_entry* next = a->chain_next;
            remove_alias(a);
            a = next;
        }
    }
    interrupts_on();
}

void print_alias(const alias_entry* alias) {
    out_format("%s=", alias->name);
    out_single_quoted(alias->value, stdout);
    out_string("\n", stdout);
}

int alias_builtin(int, char** argv) {
    if (!argv[1]) {
        for (alias_entry* head : alias_table)
            for (alias_entry* a = head; a; a = a->chain_next)
                if (!(a->flags & alias_dead)) print_alias(a);
        return 0;
    }
    int status = 0;
    for (char** arg = argv + 1; *arg; ++arg) {
        // The search begins at the second character, so "=x" is looked up as a name and not split.
        const char* equals = strchr(*arg + 1, '=');
        if (**arg && equals) {
            // set_alias needs a terminated name and makes its own copy, so this one is freed on
            // both ways out. For "ll=ls -l" the length is 2.
            char* name = heap_copy(*arg, equals - *arg);
            try {
                set_alias(name, equals + 1);
            } catch (...) {
                free(name);
                throw;
            }
            free(name);
        } else if (alias_entry* a = alias_lookup(*arg, false)) {
            print_alias(a);
        } else {
            fflush(stdout);
            fprintf(stderr, "%s: %s not found\n", "alias", *arg);
            status = 1;
        }
    }
    return status;
}

int unalias_builtin(int, char** argv) {
    start_builtin_options(argv + 1);
    bool all = false;
    while (int letter = next_builtin_option("a"))
        if (letter == 'a') all = true;
    if (all) {
        remove_all_aliases();
        return 0;
    }
    int status = 0;
    for (char** arg = builtin_arguments; *arg; ++arg) {
        alias_entry* a = alias_lookup(*arg, false);
        if (!a) {
            fflush(stdout);
            fprintf(stderr, "%s: %s not found\n", "unalias", *arg);
            status = 1;
            continue;
        }
        interrupts_off();
        remove_alias(a);
        interrupts_on();
    }
    return status;
}
