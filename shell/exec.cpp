// What a command name means (function, builtin or program), the command
// table that remembers it, running builtins and executing programs.
#include "shell/exec.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/alias.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/eval.h"
#include "shell/input.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/parser.h"
#include "shell/redir.h"
#include "shell/trap.h"
#include "shell/var.h"

// Turns a command name into a function, a builtin or a program, remembers the answer in a hash
// table, and runs builtins and programs. find_command asks the table first, then the builtin list,
// then walks the path elements through next_path_candidate, and stores the answer when the search
// was over PATH itself. Program entries hold the number of a PATH element instead of a full path,
// so path_changed must drop those that a new PATH makes stale, and mark_commands_for_rehash flags
// those that a directory change may affect. lookup_entry leaves the link where it stopped in
// last_lookup_link, and delete_looked_up_entry has to follow it with no other lookup in between.
const char* path_option;

namespace {

constexpr int command_table_size = 31;

struct command_entry {
    command_entry* chain_next;
    int path_index;
    const builtin_command* builtin;
    stored_function* function;
    command_kind kind;
    bool needs_rehash;
    char name[1];   // allocated to length
};

command_entry* command_table[command_table_size];
// The element number of "%builtin" in PATH, or -1 when PATH has none. At 0 or -1 a builtin is
// taken without a path search; from 1 up, the elements before it can supply a program first.
int builtin_path_position = -1;
// The link where the last lookup stopped, so that an entry can be deleted
// (or one appended) without a second search.
command_entry** last_lookup_link;

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

unsigned bucket_of(const char* name) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    // The bytes are read as unsigned so that the bucket is the same whether or not plain char is
    // signed. For "ls" the sum is (108 << 4) + 108 + 115 = 1951, and 1951 % 31 gives bucket 29.
    unsigned hash = static_cast<unsigned>(*p) << 4;
    while (*p) hash += *p++;
    return (hash & 0xffff & 0x7fff) % command_table_size;
}

// Finds the entry for name, or appends an empty one at the end of its chain when add is true. A
// new entry has kind none, so a caller that adds must give it a meaning at once, as store_entry
// and set_function_entry do with interrupts still off.
command_entry* lookup_entry(const char* name, bool add) {
    command_entry** link = &command_table[bucket_of(name)];
    for (; *link; link = &(*link)->chain_next) {
        if (strcmp((*link)->name, name) == 0) {
            last_lookup_link = link;
            return *link;
        }
    }
    // On a miss this is the null link at the end of the chain, the very place where a new entry is
    // hung below.
    last_lookup_link = link;
    if (!add) return nullptr;
    size_t length = strlen(name);
    interrupts_off();
    // sizeof already counts one byte of name, which leaves room for the terminating NUL once
    // length is added.
    auto* entry = static_cast<command_entry*>(malloc(sizeof(command_entry) + length));
    if (!entry) {
        interrupts_on();
        shell_error("memory exhausted");
    }
    memset(entry, 0, sizeof(command_entry));
    memcpy(entry->name, name, length + 1);
    entry->kind = command_kind::none;
    *link = entry;
    interrupts_on();
    return entry;
}

// Functions are the one meaning that an entry owns; builtins and path numbers need no release. The
// kind is left as it was, so the caller must overwrite it or free the entry.
void release_entry_meaning(command_entry* entry) {
    if (entry->kind == command_kind::function && entry->function) release_function(entry->function);
    entry->function = nullptr;
}

// Deletes the entry the last lookup found.
void delete_looked_up_entry() {
    interrupts_off();
    command_entry* entry = *last_lookup_link;
    *last_lookup_link = entry->chain_next;
    release_entry_meaning(entry);
    free(entry);
    interrupts_on();
}

template <typename Predicate> void delete_entries(Predicate doomed) {
    interrupts_off();
    for (command_entry*& head : command_table) {
        for (command_entry** link = &head; *link;) {
            command_entry* entry = *link;
            if (doomed(entry)) {
                *link = entry->chain_next;
                release_entry_meaning(entry);
                free(entry);
            } else {
                // The link moves on just when the entry stays. After a deletion *link already
                // names the following entry, and advancing would skip it.
                link = &entry->chain_next;
            }
        }
    }
    interrupts_on();
}

void result_from_entry(const command_entry* entry, command_result& result) {
    result.kind = entry->kind;
    result.path_index = entry->path_index;
    result.builtin = entry->builtin;
    result.function = entry->function;
}

void store_entry(const char* name, const command_result& result) {
    interrupts_off();
    command_entry* entry = lookup_entry(name, true);
    // The pointer comparison keeps a function alive when the same one is stored again over itself.
    if (entry->kind == command_kind::function && entry->function != result.function)
        release_entry_meaning(entry);
    entry->kind = result.kind;
    entry->path_index = result.path_index;
    entry->builtin = result.builtin;
    entry->function = result.function;
    entry->needs_rehash = false;
    interrupts_on();
}

// A file of a "%func" directory: reading it must define the function.
void load_function_file(const char* name, const char* file, command_result& result) {
    {
        // The inner scope ends the guard, and with it the use of this file as input, before the
        // table is looked at.
        input_source_guard guard;
        push_file(file, push_file_new_source);
        command_loop(false);
    }
    command_entry* entry = lookup_entry(name, false);
    if (!entry || entry->kind != command_kind::function)
        shell_error("%s not defined in %s", name, file);
    result_from_entry(entry, result);
}

// The full path of a program entry: its PATH element joined with the name.
const char* entry_full_path(const command_entry* entry) {
    // The stored number is turned back into a path by walking the present PATH: path_index 2 takes
    // three calls, and the last candidate is the answer. This holds because path_changed deletes
    // program entries from the first changed element on.
    const char* cursor = path_value();
    char* candidate = nullptr;
    for (int i = 0; i <= entry->path_index; ++i) {
        candidate = next_path_candidate(&cursor, entry->name);
        if (!candidate) break;
    }
    return candidate ? candidate : entry->name;
}

[[noreturn]] void exec_failed(const char* name, int error) {
    exit_status = error == ENOENT ? 127 : error == EACCES ? 126 : 2;
    shell_error_with_code(exc_exec, "%s: %s", name, open_error_text(error, "not found"));
}

// execve, and for a file that is not an executable one retry through
// /bin/sh with the file as its script.
void try_exec(const char* file, char** argv, char** envp) {
    execve(file, argv, envp);
    // execve comes back just on failure, so errno here tells why. Callers read errno after this
    // function in the same way.
    if (errno != ENOEXEC) return;
    int count = 0;
    while (argv[count]) ++count;
    // The new vector holds "/bin/sh", the file, the arguments after argv[0] and the closing null.
    // With argv {"x", "a", null}, count is 2 and four slots are filled; the loop runs up to i ==
    // count so that the null is copied too.
    char** shell_argv = static_cast<char**>(stack_alloc((count + 2) * sizeof(char*)));
    shell_argv[0] = const_cast<char*>("/bin/sh");
    shell_argv[1] = const_cast<char*>(file);
    for (int i = 1; i <= count; ++i) shell_argv[i + 1] = argv[i];
    execve("/bin/sh", shell_argv, envp);
}

}  // namespace

char* next_path_candidate(const char** cursor, const char* name) {
    const char* start = *cursor;
    if (!start) return nullptr;
    const char* p = start;
    while (*p && *p != ':' && *p != '%') ++p;
    size_t dir_length = static_cast<size_t>(p - start);
    size_t name_length = strlen(name);
    // The two extra bytes are the slash and the NUL: "/bin" and "ls" take 4 + 2 + 2 = 8 bytes. An
    // empty element gets no slash, so its candidate is the bare name, relative to the current
    // directory.
    char* candidate = static_cast<char*>(stack_alloc(dir_length + name_length + 2));
    char* q = candidate;
    if (dir_length) {
        memcpy(q, start, dir_length);
        q += dir_length;
        *q++ = '/';
    }
    memcpy(q, name, name_length + 1);
    // Cleared on each step, so it describes just the candidate returned now. It points into the
    // path list and is not cut off at the colon, which is why its readers compare prefixes.
    path_option = nullptr;
    if (*p == '%') {
        path_option = ++p;
        while (*p && *p != ':') ++p;
    }
    *cursor = *p == ':' ? p + 1 : nullptr;
    return candidate;
}

// Fills result with the meaning of name under the given path. A miss gives kind none, with a
// message just when search_report is set. Names with a slash bypass the table and the path
// altogether.
void find_command(const char* name, command_result& result, int flags, const char* path) {
    result = command_result{};
    if (strchr(name, '/')) {
        struct stat st;
        result.kind = command_kind::program;
        result.path_index = -1;
        if ((flags & search_check_file) && stat(name, &st) != 0) result.kind = command_kind::none;
        return;
    }
    const char* real_path = path_value();
    bool update_table = true;
    // An equal text counts as PATH even at another address. For a different list the element
    // numbers would mean nothing in the table, so the answer is not stored.
    if (path != real_path && strcmp(path, real_path) != 0) {
        flags |= search_other_path;
        if (strstr(path, "%builtin")) flags |= search_other_path_builtin;
        update_table = false;
    }
    command_entry* entry = lookup_entry(name, false);
    if (entry) {
        bool ignored = (entry->kind == command_kind::program && (flags & search_other_path)) ||
                       (entry->kind == command_kind::function && (flags & search_no_functions)) ||
                       (entry->kind == command_kind::builtin && (flags & search_other_path_builtin));
        // The entry is valid but the flags rule it out for this call. The search goes on as if it
        // were absent, and storing is turned off so that the entry is not overwritten by the
        // narrower answer.
        if (ignored) {
            update_table = false;
            entry = nullptr;
        } else if (!entry->needs_rehash) {
            result_from_entry(entry, result);
            result.from_table = true;
            return;
        }
    }
    const builtin_command* builtin = find_builtin(name);
    auto answer = [&](const command_result& found) {
        result = found;
        if (update_table) store_entry(name, found);
    };
    command_result found;
    if (builtin) {
        // Regular builtins win at once. Others win at once unless "%builtin" stands in the list
        // being searched and, for PATH, comes after the first element. With
        // "/opt/bin:%builtin:/bin" the position is 1, so a program in /opt/bin is tried before the
        // builtin.
        bool take = is_regular_builtin(builtin) ||
                    ((flags & search_other_path) ? !(flags & search_other_path_builtin)
                                                 : builtin_path_position <= 0);
        if (take) {
            found.kind = command_kind::builtin;
            found.builtin = builtin;
            answer(found);
            return;
        }
    }
    // An entry marked for rehash still says where its answer was found. Absolute elements before
    // that place failed earlier and do not depend on the current directory, so just the relative
    // ones need a new look.
    int rehash_start = -1;
    if (entry && entry->needs_rehash)
        rehash_start = entry->kind == command_kind::builtin ? builtin_path_position
                                                            : entry->path_index;
    int remembered_error = ENOENT;
    const char* cursor = path;
    int index = -1;
    while (char* candidate = next_path_candidate(&cursor, name)) {
        ++index;
        bool function_directory = false;
        // A "%" element is no ordinary directory: "%builtin" answers with the builtin if there is
        // one, "%func" is a directory of function files, and elements with other options are
        // passed over.
        if (path_option) {
            if (starts_with(path_option, "builtin")) {
                if (builtin) {
                    found.kind = command_kind::builtin;
                    found.builtin = builtin;
                    answer(found);
                    return;
                }
                continue;
            }
            if (!starts_with(path_option, "func") || (flags & search_no_functions)) continue;
            function_directory = true;
        }
        // With "/bin:.:/usr/bin" and a remembered index of 2, element 0 is skipped, element 1 is
        // tested again because it is relative, and on reaching element 2 the old answer is stored
        // again, which also clears needs_rehash.
        if (candidate[0] == '/' && index <= rehash_start) {
            if (index < rehash_start) continue;
            command_result old;
            result_from_entry(entry, old);
            answer(old);
            return;
        }
        struct stat st;
        if (stat(candidate, &st) != 0) {
            // A missing file or directory is the normal case along a path. Other errors are kept,
            // so that the final message can tell more than "not found".
            if (errno != ENOENT && errno != ENOTDIR) remembered_error = errno;
            continue;
        }
        // From here on the name does exist, so if this candidate is turned down and nothing later
        // is found, the report gives EACCES instead of ENOENT.
        remembered_error = EACCES;
        if (!S_ISREG(st.st_mode)) continue;
        if (function_directory) {
            // The function's entry comes from the definition in the file, so the result is read
            // back from the table and not stored through answer.
            load_function_file(name, candidate, result);
            return;
        }
        found.kind = command_kind::program;
        // The index counts "%" elements too, which keeps it in step with the walks in
        // entry_full_path and describe_command.
        found.path_index = index;
        answer(found);
        return;
    }
    // The lookup is repeated because deletion works on the link of the latest lookup. It removes
    // an entry whose rehash found nothing.
    if (update_table && lookup_entry(name, false)) delete_looked_up_entry();
    if (flags & search_report)
        shell_message("%s: %s", name, open_error_text(remembered_error, "not found"));
    result.kind = command_kind::none;
}

int run_builtin(const builtin_command* entry, int argc, char** argv) {
    const char* saved_name = command_name;
    command_name = argv[0];
    start_builtin_options(argv + 1);
    int kind = -1;
    try {
        exit_status = entry->routine(argc, argv);
        // Flushed inside the try block so that a write failure has shown up in the stream by the
        // time ferror is asked below.
        flush_all_output();
    } catch (const shell_exception& e) {
        kind = e.kind;
    }
    if (ferror(stdout)) {
        // The bit is or-ed in, so a failed write turns status 0 into 1 and leaves a failing status
        // nonzero. The error flag is then cleared, or the next builtin would be blamed for it.
        exit_status |= 1;
        clearerr(stdout);
    }
    command_name = saved_name;
    signal_exceptions = 0;
    return kind;
}

// Tries the program and ends in exec_failed when no attempt succeeds. Elements numbered below
// start are skipped, so a caller that knows the element from an earlier search need not repeat the
// ones before it.
void execute_program(char** argv, const char* path, int start) {
    restore_all_redirections(true);
    // Output still in the buffers would be lost once the process image is replaced.
    flush_all_output();
    char** envp = exported_environment();
    int error = ENOENT;
    if (strchr(argv[0], '/')) {
        try_exec(argv[0], argv, envp);
        error = errno;
    } else {
        const char* cursor = path;
        int index = -1;
        while (char* candidate = next_path_candidate(&cursor, argv[0])) {
            // The index is raised before either test, so skipped elements keep their numbers.
            if (++index < start || path_option) continue;
            try_exec(candidate, argv, envp);
            // Plain misses do not replace a more telling error: EACCES in one directory followed
            // by ENOENT in the next still gives status 126.
            if (errno != ENOENT && errno != ENOTDIR) error = errno;
        }
    }
    exec_failed(argv[0], error);
}

void init_command_search() {
    // A PATH taken from the environment may already name the builtin position.
    int index = 0;
    for (const char* p = path_value(); *p; ++p) {
        if (*p == '%' && starts_with(p + 1, "builtin")) {
            builtin_path_position = index;
            break;
        }
        if (*p == ':') ++index;
    }
}

// Must run while path_value() still gives the old text, since both texts are walked in step to
// find the first element that differs. From "/bin:/usr/bin" to "/bin:/opt/bin" that is element 1,
// and programs found in /bin stay remembered.
void path_changed(const char* new_value) {
    const char* old = path_value();
    const char* fresh = new_value ? new_value : "";
    int first_change = 9999;
    int index = 0;
    int builtin_index = -1;
    for (;;) {
        if (*old != *fresh) {
            first_change = index;
            // When one text ends where the other has a colon, the current element is the same in
            // both. Going from "/bin" to "/bin:/opt" the change starts at element 1, not 0.
            if ((*old == '\0' && *fresh == ':') || (*old == ':' && *fresh == '\0')) ++first_change;
            old = fresh;   // later differences do not matter
        }
        if (*fresh == '\0') break;
        if (*fresh == '%' && builtin_index < 0 && starts_with(fresh + 1, "builtin"))
            builtin_index = index;
        if (*fresh == ':') ++index;
        ++fresh;
        ++old;
    }
    // forget_path_commands compares the global position, so a "%builtin" that has just appeared is
    // entered before the call; if it has vanished, everything from element 0 is dropped. The final
    // value is assigned after the call, because an old position is still needed during it.
    if (builtin_path_position < 0 && builtin_index >= 0) builtin_path_position = builtin_index;
    if (builtin_path_position >= 0 && builtin_index < 0) first_change = 0;
    forget_path_commands(first_change);
    builtin_path_position = builtin_index;
}

void forget_path_commands(int first_changed) {
    delete_entries([&](const command_entry* e) {
        return (e->kind == command_kind::program && e->path_index >= first_changed) ||
               (e->kind == command_kind::builtin && builtin_path_position >= first_changed);
    });
}

void mark_commands_for_rehash() {
    interrupts_off();
    for (command_entry* head : command_table) {
        for (command_entry* e = head; e; e = e->chain_next) {
            // Builtins are marked just when their answer came from a path search, that is for
            // non-regular ones with "%builtin" past the first element.
            if (e->kind == command_kind::program ||
                (e->kind == command_kind::builtin && !is_regular_builtin(e->builtin) &&
                 builtin_path_position > 0))
                e->needs_rehash = true;
        }
    }
    interrupts_on();
}

// The table takes over the function: it is released when the entry is replaced, removed or freed.
// A previous function goes first, while kind still says that there is one.
void set_function_entry(const char* name, stored_function* function) {
    interrupts_off();
    command_entry* entry = lookup_entry(name, true);
    release_entry_meaning(entry);
    entry->kind = command_kind::function;
    entry->function = function;
    entry->builtin = nullptr;
    entry->needs_rehash = false;
    interrupts_on();
}

bool remove_function_entry(const char* name) {
    command_entry* entry = lookup_entry(name, false);
    if (!entry || entry->kind != command_kind::function) return false;
    delete_looked_up_entry();
    return true;
}

void free_command_table() {
    delete_entries([](const command_entry*) { return true; });
}

int describe_command(const char* name, bool verbose) {
    // The name is written ahead of the lookups, so the verbose texts below start with a space and
    // go on from it.
    if (verbose) out_string(name, stdout);
    if (is_keyword(name)) {
        out_format(verbose ? " is a shell keyword\n" : "%s\n", name);
        return 0;
    }
    if (alias_entry* alias = alias_lookup(name, false)) {
        if (!verbose) {
            out_string("alias ", stdout);
            print_alias(alias);
            return 0;
        }
        out_format(" is an alias for %s\n", alias->value);
        return 0;
    }
    command_result result;
    // A table entry is used as it stands, without a path search, and is what makes a program show
    // as a tracked alias.
    if (command_entry* entry = lookup_entry(name, false)) {
        result_from_entry(entry, result);
        result.from_table = true;
    } else {
        find_command(name, result, search_check_file, path_value());
    }
    switch (result.kind) {
    case command_kind::program: {
        const char* full = name;
        // An index of -1 means the name holds a slash and is itself the path.
        if (result.path_index >= 0) {
            const char* cursor = path_value();
            for (int i = 0; i <= result.path_index; ++i) {
                char* candidate = next_path_candidate(&cursor, name);
                if (!candidate) break;
                full = candidate;
            }
        }
        if (verbose)
            out_format(" is%s %s\n", result.from_table ? " a tracked alias for" : "", full);
        else
            out_format("%s\n", full);
        return 0;
    }
    case command_kind::function:
        out_format(verbose ? " is a shell function\n" : "%s\n", name);
        return 0;
    case command_kind::builtin:
        if (verbose)
            out_format(" is a %sshell builtin\n",
                       is_special_builtin(result.builtin) ? "special " : "");
        else
            out_format("%s\n", name);
        return 0;
    case command_kind::none:
        break;
    }
    if (verbose) out_string(": not found\n", stdout);
    return 127;
}

int exec_builtin(int, char**) {
    while (next_builtin_option("")) {
    }
    char** operands = builtin_arguments;
    if (!*operands) return 0;
    // These two are switched off and applied before the program takes the place of the shell; with
    // no operands the options are left alone.
    option_flags[opt_interactive] = 0;
    option_flags[opt_monitor] = 0;
    apply_option_changes();
    execute_program(operands, path_value(), 0);
}

int hash_builtin(int, char**) {
    bool forget = false;
    while (next_builtin_option("r")) forget = true;
    if (forget) {
        // Functions stay, since they are definitions and cannot be found again by searching.
        delete_entries([](const command_entry* e) {
            return e->kind == command_kind::program || e->kind == command_kind::builtin;
        });
        return 0;
    }
    char** operands = builtin_arguments;
    if (!*operands) {
        for (command_entry* head : command_table)
            for (command_entry* e = head; e; e = e->chain_next)
                if (e->kind == command_kind::program)
                    out_format("%s%s\n", entry_full_path(e), e->needs_rehash ? "*" : "");
        return 0;
    }
    int status = 0;
    for (; *operands; ++operands) {
        command_entry* entry = lookup_entry(*operands, false);
        // A remembered program, or a builtin whose answer depends on PATH, is dropped first so
        // that find_command really searches. Functions are kept and answered from the table.
        if (entry && (entry->kind == command_kind::program ||
                      (entry->kind == command_kind::builtin && builtin_path_position >= 0)))
            delete_looked_up_entry();
        command_result result;
        find_command(*operands, result, search_report, path_value());
        if (result.kind == command_kind::none) status = 1;
    }
    return status;
}

int type_builtin(int argc, char** argv) {
    int first = 1;
    bool verbose = true;
    // A first argument that starts with "-" selects the short form, whatever letters follow.
    if (argc > 1 && argv[1][0] == '-') {
        verbose = false;
        first = 2;
    }
    int status = 0;
    // Or-ing keeps a 127 once one name has failed, while the remaining names are still described.
    for (int i = first; i < argc; ++i) status |= describe_command(argv[i], verbose);
    return status;
}

int command_builtin(int, char**) {
    bool short_form = false, verbose = false;
    while (int letter = next_builtin_option("pvV")) {
        if (letter == 'v') short_form = true;
        if (letter == 'V') verbose = true;
    }
    if ((short_form || verbose) && *builtin_arguments)
        return describe_command(*builtin_arguments, verbose);
    return 0;
}
