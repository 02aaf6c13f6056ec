// sources: shell/alias.cpp shell/arith_eval.cpp shell/arith_shell.cpp shell/common.cpp shell/errors.cpp shell/expand.cpp shell/input.cpp shell/memory.cpp shell/nodes.cpp shell/output.cpp shell/parser.cpp shell/options.cpp shell/var.cpp shell/var_builtins.cpp core/messages.cpp core/io.cpp core/checked.cpp
// The lexer and parser on arbitrary text: every command of the input is
// parsed, its tree copied as a function body would be, and the words of
// simple commands without command substitutions are expanded (nothing is
// run).  Syntax and expansion errors end that input as the shell reports them.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lineedit/line_editor.h"
#include "shell/builtins.h"
#include "shell/errors.h"
#include "shell/eval.h"
#include "shell/exec.h"
#include "shell/expand.h"
#include "shell/input.h"
#include "shell/jobs.h"
#include "shell/memory.h"
#include "shell/nodes.h"
#include "shell/options.h"
#include "shell/parser.h"
#include "shell/var.h"

// Nothing runs: the rest of the shell is left out.
const char* current_applet = "sh";
int subshell_level, exit_status, startup_pid = 1;
pid_t last_background_pid;
const builtin_command* find_builtin(const char*) { return nullptr; }
void path_changed(const char*) {}
bool remove_function_entry(const char*) { return false; }
job* make_job(const node*, int) { abort(); }
pid_t fork_shell(job*, const node*, fork_mode) { abort(); }
int wait_for_job(job*) { abort(); }
void note_terminal_modes() {}
void evaluate(node*, int) { abort(); }
int read_edited_line(const char*, char*, int, line_editor_state*) { abort(); }
void release_line_history(line_editor_state*) {}

namespace {

bool has_substitutions(word_node* words) {
    for (word_node* w = words; w != nullptr; w = w->next) {
        if (w->substitutions != nullptr) return true;
    }
    return false;
}

void expand_simple_command(node* tree) {
    if (tree->kind != node_kind::simple_command) return;
    auto* command = static_cast<simple_command_node*>(tree);
    if (has_substitutions(command->arguments) || has_substitutions(command->assignments)) return;
    field_list fields;
    init_field_list(&fields);
    for (word_node* w = command->assignments; w != nullptr; w = w->next) {
        expand_word(w, &fields, expand_assignment_tilde);
    }
    for (word_node* w = command->arguments; w != nullptr; w = w->next) {
        expand_word(w, &fields, expand_full | expand_tilde);
    }
}

// Globbing walks a small directory of its own.
void enter_scratch_directory() {
    char path[] = "/tmp/kx-fuzz-XXXXXX";
    if (mkdtemp(path) == nullptr || chdir(path) != 0) return;
    mkdir("d", 0755);
    for (const char* name : {"a", "b.c", ".h", "d/x"}) fclose(fopen(name, "w"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        init_variables(false);
        enter_scratch_directory();
        // Errors go to the shell's stderr stream; the fuzzer keeps its own.
        if (FILE* null = fopen("/dev/null", "w")) stderr = null;
        started = true;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    // Patterns like */.*/.*/.* take time exponential in their depth, in any
    // shell: keep the walks shallow.
    size_t slashes = 0;
    for (char c : text) slashes += c == '/';
    option_flags[opt_noglob] = slashes > 4;
    stack_mark_scope mark;
    push_string(text.c_str());
    try {
        for (int commands = 0; commands < 1000; ++commands) {
            node* tree = parse_command_line(false);
            if (tree == end_of_file_tree) break;
            if (tree == nullptr) continue;
            size_t bytes = size_of_tree(tree);
            void* block = malloc(bytes);
            copy_tree(tree, block, bytes);
            free(block);
            expand_simple_command(tree);
            mark.reset();
        }
    } catch (const shell_exception&) {
        interrupt_suppress_count = 0;
    }
    reset_parser_state();
    pop_all_sources();
    return 0;
}
