#pragma once
// The alias table (39 buckets) and the alias and unalias builtins.

struct alias_entry {
    alias_entry* chain_next;
    char* name;
    char* value;
    int flags;   // alias_in_use, alias_dead
};
enum : int { alias_in_use = 1, alias_dead = 2 };

alias_entry* alias_lookup(const char* name, bool skip_in_use);
void set_alias(const char* name, const char* value);
// An alias flagged dead is freed now that its text is no longer read.
void free_alias(alias_entry* alias);
void remove_all_aliases();
void print_alias(const alias_entry* alias);

int alias_builtin(int argc, char** argv);
int unalias_builtin(int argc, char** argv);
