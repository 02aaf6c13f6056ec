// Evaluation of command trees and functions, and the builtins that steer it.
#include "core/io.h"
#include "shell/eval.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "shell/builtins.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/exec.h"
#include "shell/expand.h"
#include "shell/input.h"
#include "shell/jobs.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/parser.h"
#include "shell/redir.h"
#include "shell/trap.h"
#include "shell/var.h"

// Runs parsed command trees and leaves their result in exit_status. evaluate dispatches on the
// node kind, and the helpers for loops, cases, subshells, pipelines and simple commands call back
// into it. break, continue, return and errexit do not throw: they set skip_state, which the code
// further up tests between steps until the construct it is meant for clears it. exit and errors
// unwind as shell_exception, so descriptors, parameters and depths are put back by destructors.
// eval_exit marks a process that ends after the command, which saves a fork where no EXIT trap is
// set.
int exit_status;
int skip_state;
int skip_count;
int loop_depth;
int function_depth;

namespace {

void evaluate_simple_command(simple_command_node* command, int flags);
void evaluate_pipeline(pipeline_node* pipeline, int flags);
void evaluate_subshell(redirected_node* n, int flags);

// Restores the descriptors of an apply_redirections push on every path.
class pushed_redirections {
public:
    ~pushed_redirections() { restore_redirections(keep_); }
    void keep() { keep_ = true; }

private:
    bool keep_ = false;
};

enum loop_step { loop_next_round, loop_leave, loop_go_on };

// After a condition or body: what a pending break or continue asks of the
// innermost loop.
loop_step loop_skip() {
    if (!skip_state) return loop_go_on;
    // For "continue 2" in an inner loop the count drops from 2 to 1, so the inner loop is left
    // with skip_state still set. The outer loop then drops it to 0, clears the state and starts
    // its next round.
    if (skip_state == skip_continue && --skip_count <= 0) {
        skip_state = 0;
        return loop_next_round;
    }
    // A break leaves the loop in either case; the count only decides whether the state survives
    // for the next loop out. Function and file returns and skip_all are not counted and pass
    // through unchanged.
    if (skip_state == skip_break && --skip_count <= 0) skip_state = 0;
    return loop_leave;
}

// Counts a loop for break and continue while it runs, on every path out.
struct loop_scope {
    loop_scope() { ++loop_depth; }
    ~loop_scope() { --loop_depth; }
    loop_scope(const loop_scope&) = delete;
    loop_scope& operator=(const loop_scope&) = delete;
};

void evaluate_loop(binary_node* loop, int flags) {
    bool until = loop->kind == node_kind::until_loop;
    loop_scope counted;
    int status = 0;
    for (;;) {
        evaluate(loop->left, eval_tested);
        loop_step step = loop_skip();
        if (step == loop_leave) break;
        // A while loop ends on a nonzero status and an until loop on zero. With status 0 the test
        // reads false != false for while, which goes on, and false != true for until, which
        // leaves.
        if (step == loop_go_on && ((exit_status != 0) != until)) break;
        if (step == loop_next_round) continue;
        evaluate(loop->right, flags & eval_tested);
        status = exit_status;
        if (loop_skip() == loop_leave) break;
    }
    // The loop reports its last body, not the condition that ended it, and 0 when the body never
    // ran.
    exit_status = status;
}

void evaluate_for(for_node* loop, int flags) {
    stack_mark_scope mark;
    field_list fields;
    init_field_list(&fields);
    for (word_node* w = loop->words; w && !skip_state; w = w->next)
        expand_word(w, &fields, expand_full | expand_tilde | expand_record);
    // Reset after the words are expanded, so a loop over no fields ends with 0 whatever the
    // expansions left behind.
    exit_status = 0;
    loop_scope counted;
    for (field* f = fields.head; f && !skip_state; f = f->next) {
        set_variable(loop->variable, f->text, 0);
        evaluate(loop->body, flags & eval_tested);
        if (loop_skip() == loop_leave) break;
    }
}

void evaluate_case(case_node* n, int flags) {
    stack_mark_scope mark;
    field_list subject;
    init_field_list(&subject);
    expand_word(n->subject, &subject, expand_tilde);
    // A subject that expands to no field at all is matched as empty text.
    const char* text = subject.head ? subject.head->text : "";
    exit_status = 0;
    for (case_item_node* item = n->items; item && !skip_state; item = item->next) {
        for (word_node* pattern = item->patterns; pattern; pattern = pattern->next) {
            if (case_pattern_matches(pattern, text)) {
                if (!skip_state) evaluate(item->body, flags);
                return;
            }
        }
    }
}

void evaluate_redirected(redirected_node* n, int flags) {
    expand_redirections(n->redirections);
    pushed_redirections restore;
    int status = apply_redirections_catching(n->redirections, redirect_save);
    if (status == 0) {
        // eval_exit is held back here so that control returns and the descriptors are restored.
        // The evaluate that called this function ends the process afterwards.
        evaluate(n->command, flags & eval_tested);
        status = exit_status;
    }
    exit_status = status;
}

}  // namespace

void evaluate(node* n, int flags) {
    bool errexit_applies = false;
    while (n) {
        switch (n->kind) {
        case node_kind::not_command:
            evaluate(static_cast<not_node*>(n)->command, eval_tested);
            exit_status = exit_status == 0 ? 1 : 0;
            break;
        case node_kind::redirected:
            evaluate_redirected(static_cast<redirected_node*>(n), flags);
            break;
        case node_kind::simple_command:
            evaluate_simple_command(static_cast<simple_command_node*>(n), flags);
            // The status counts for errexit only where nobody tests it. In "false && true" the
            // left side runs with eval_tested, so its failure is harmless; in "true && false" the
            // right side keeps the list's own flags, so its failure stops the shell.
            errexit_applies = !(flags & eval_tested);
            break;
        case node_kind::pipeline:
            evaluate_pipeline(static_cast<pipeline_node*>(n), flags);
            errexit_applies = !(flags & eval_tested);
            break;
        case node_kind::while_loop:
        case node_kind::until_loop:
            evaluate_loop(static_cast<binary_node*>(n), flags);
            break;
        case node_kind::for_loop:
            evaluate_for(static_cast<for_node*>(n), flags);
            break;
        case node_kind::case_clause:
            evaluate_case(static_cast<case_node*>(n), flags);
            break;
        case node_kind::subshell:
        case node_kind::background:
            evaluate_subshell(static_cast<redirected_node*>(n), flags);
            break;
        case node_kind::and_list:
        case node_kind::or_list: {
            auto* b = static_cast<binary_node*>(n);
            evaluate(b->left, eval_tested);
            // Status 0 goes on for an and list, since true == true, and stops an or list, since
            // true == false. A nonzero status does the reverse.
            bool go_on = (exit_status == 0) == (n->kind == node_kind::and_list);
            if (!go_on || skip_state) break;
            n = b->right;   // the right side takes the place of this node
            continue;
        }
        case node_kind::command_sequence: {
            auto* b = static_cast<binary_node*>(n);
            evaluate(b->left, flags & eval_tested);
            if (skip_state) break;
            n = b->right;
            continue;
        }
        case node_kind::if_clause: {
            auto* i = static_cast<if_node*>(n);
            evaluate(i->test, eval_tested);
            if (skip_state) break;
            if (exit_status == 0) {
                n = i->then_part;
                continue;
            }
            if (i->else_part) {
                n = i->else_part;
                continue;
            }
            // Without an else part the failed test's own status must not become the status of the
            // if.
            exit_status = 0;
            break;
        }
        case node_kind::function_definition: {
            auto* f = static_cast<function_node*>(n);
            define_function(f->name, f->body);
            exit_status = 0;
            break;
        }
        default:
            break;
        }
        break;
    }
    if (errexit_applies && exit_status != 0 && option_on(opt_errexit)) {
        // errexit stops by skipping instead of throwing: the sequences and loops above see
        // skip_state and return until command_loop hands skip_all to its caller. Pending traps are
        // not run on this path.
        skip_state = skip_all;
    } else if (pending_signal) {
        if (run_pending_traps()) raise_exception(exc_exit);
    }
    check_interrupt();
    // A process that was to run only this command ends here, without
    // unwinding the frames of the parent it was forked from.
    if (flags & eval_exit) exit_shell();
}

namespace {

// Children run with interrupts on and leave through exit_shell.
void evaluate_subshell(redirected_node* n, int flags) {
    expand_redirections(n->redirections);
    bool background = n->kind == node_kind::background;
    // A process that ends after this command can itself serve as the subshell. An EXIT trap rules
    // that out, because it belongs to the outer shell and still has to run there after the
    // subshell.
    if (!background && (flags & eval_exit) && !exit_trap_set()) {
        apply_redirections(n->redirections, 0);
        evaluate(n->command, flags);
        return;
    }
    interrupts_off();
    job* j = make_job(n, 1);
    if (fork_shell(j, n, background ? fork_mode::background : fork_mode::foreground) == 0) {
        // The child inherits the raised count from the interrupts_off before the fork, and would
        // otherwise defer interrupts for its whole life.
        force_interrupts_on();
        flags |= eval_exit;
        // Nobody waits for the status of a background child here, so a test around the "&" command
        // does not shield it from errexit.
        if (background) flags &= ~eval_tested;
        apply_redirections(n->redirections, 0);
        evaluate(n->command, flags);
    }
    exit_status = background ? 0 : wait_for_job(j);
    interrupts_on();
}

void evaluate_pipeline(pipeline_node* p, int flags) {
    int count = 0;
    for (node_list* cell = p->commands; cell; cell = cell->next) ++count;
    // Each command of the pipeline runs in its own child, which must end inside evaluate. If it
    // returned, the child would go on with the parent's loop and fork the rest again.
    flags |= eval_exit;
    interrupts_off();
    job* j = make_job(p, count);
    int previous_read = -1;
    for (node_list* cell = p->commands; cell; cell = cell->next) {
        node* command = cell->item;
        if (command->kind == node_kind::simple_command) {
            auto* simple = static_cast<simple_command_node*>(command);
            // Looked up here so that the parent's command table learns it.
            if (simple->arguments && is_valid_name(simple->arguments->text)) {
                command_result ignored;
                find_command(simple->arguments->text, ignored, 0, path_value());
            }
        }
        int pipe_ends[2] = {-1, -1};
        if (cell->next && pipe(pipe_ends) < 0) {
            if (previous_read >= 0) close(previous_read);
            shell_error("pipe call failed");
        }
        if (fork_shell(j, command, p->background ? fork_mode::background
                                                 : fork_mode::foreground) == 0) {
            force_interrupts_on();
            // The read end belongs to the next command. If the writer kept it open, it would get
            // no SIGPIPE when that reader ends early.
            if (pipe_ends[1] >= 0) close(pipe_ends[0]);
            if (previous_read > 0) {
                dup2(previous_read, 0);
                close(previous_read);
            }
            // With standard output closed, pipe can hand out descriptor 1 itself. It is then
            // already in place, and closing it after the dup2 would lose the output. The test of
            // previous_read against 0 covers the same case for input.
            if (pipe_ends[1] >= 0 && pipe_ends[1] != 1) {
                dup2(pipe_ends[1], 1);
                close(pipe_ends[1]);
            }
            evaluate(command, flags);
        }
        if (previous_read >= 0) close(previous_read);
        // The parent must drop its copy of the write end, or the next command would never see end
        // of input. In "a | b | c" the read end of the first pipe is kept just long enough for b
        // to be forked; after c both ends are -1.
        if (pipe_ends[1] >= 0) close(pipe_ends[1]);
        previous_read = pipe_ends[0];
    }
    if (!p->background)
        exit_status = wait_for_job(j);
    else
        exit_status = 0;
    interrupts_on();
}

char** fields_to_argv(const field_list& fields) {
    auto** argv = static_cast<char**>(stack_alloc((fields.count + 1) * sizeof(char*)));
    int i = 0;
    for (field* f = fields.head; f; f = f->next) argv[i++] = f->text;
    argv[i] = nullptr;
    return argv;
}

bool is_assignment_word(const char* text) {
    const char* end = end_of_name(text);
    return end != text && *end == '=';
}

void write_trace(char** assignments, char** argv) {
    char* out = string_start();
    out = put_string(ps4_value(), out);
    bool first = true;
    for (char** list : {assignments, argv}) {
        for (char** p = list; *p; ++p) {
            if (!first) out = put_string_char(' ', out);
            first = false;
            out = put_string(*p, out);
        }
    }
    out = put_string_char('\n', out);
    // Buffered output goes first, because the trace is written straight to its descriptor and
    // would otherwise overtake earlier text.
    flush_all_output();
    write_all(trace_descriptor, string_start(), out - string_start());
}

// "command [-p] [--] name ...": the words of the command to run instead,
// or null when the builtin itself is to run.
char** skip_command_words(char** argv, const char** path) {
    char** arg = argv + 1;
    while (*arg && (*arg)[0] == '-') {
        if (strcmp(*arg, "--") == 0) {
            ++arg;
            break;
        }
        if (strcmp(*arg, "-p") != 0) return nullptr;
        *path = "/bin:/usr/bin";
        ++arg;
    }
    // "command -p -- ls -l" yields "ls -l" with the fixed path. An option other than -p, or no
    // name at all, yields null, and the command builtin handles its words itself.
    return *arg ? arg : nullptr;
}

void run_program(char** argv, char** assignments, const char* path, int index, int flags,
                 simple_command_node* command) {
    bool in_place = (flags & eval_exit) && !exit_trap_set();
    if (!in_place) {
        interrupts_off();
        job* j = make_job(command, 1);
        if (fork_shell(j, command, fork_mode::foreground) != 0) {
            exit_status = wait_for_job(j);
            interrupts_on();
            return;
        }
    }
    // Only the forked child, or a process that ends anyway, gets this far. The assignments below
    // therefore reach the program's environment without changing variables of a shell that lives
    // on.
    force_interrupts_on();
    for (char** a = assignments; *a; ++a) assign(*a, var_export | var_stack_text);
    execute_program(argv, path, index < 0 ? 0 : index);
}

void evaluate_simple_command(simple_command_node* command, int flags) {
    stack_mark_scope mark;
    error_line = command->line;
    // Cleared before the expansions, since a command without words takes its status from here: a
    // plain "x=1" has to end with 0.
    last_substitution_status = 0;

    field_list arguments;
    init_field_list(&arguments);
    bool assignment_builtin = false;
    if (command->arguments) {
        // Looked up by the unexpanded first word, because the answer decides how the words are
        // expanded. For such a builtin a word like "a=$b" is expanded without expand_full.
        const builtin_command* b = find_builtin(command->arguments->text);
        assignment_builtin = b && (b->flags & builtin_assignment);
    }
    for (word_node* w = command->arguments; w; w = w->next) {
        if (assignment_builtin && is_assignment_word(w->text))
            expand_word(w, &arguments, expand_assignment_tilde);
        else
            expand_word(w, &arguments, expand_full | expand_tilde);
    }
    char** argv = fields_to_argv(arguments);
    int argc = arguments.count;

    const char* last_argument = nullptr;
    if (option_on(opt_interactive) && function_depth == 0 && argc > 0)
        last_argument = argv[argc - 1];

    expand_redirections(command->redirections);
    pushed_redirections restore;
    // A process that ends after this command need not keep the old
    // descriptors (and must not hold them open for its own children).
    int redirect_status = apply_redirections_catching(
        command->redirections, (flags & eval_exit) ? 0 : redirect_save_trace);

    field_list assignment_fields;
    init_field_list(&assignment_fields);
    for (word_node* w = command->assignments; w; w = w->next)
        expand_word(w, &assignment_fields, expand_assignment_tilde);
    char** assignments = fields_to_argv(assignment_fields);
    const char* path = path_value();
    // "PATH=/x prog" looks for prog in /x already, although the variable itself is not set yet. Of
    // several PATH assignments the last one wins.
    for (char** a = assignments; *a; ++a)
        if (strncmp(*a, "PATH=", 5) == 0) path = *a + 5;

    if (option_on(opt_xtrace)) write_trace(assignments, argv);

    command_result found;
    int special = -1;
    bool is_exec = false;
    if (argc > 0) {
        int search_flags = search_report;
        for (;;) {
            find_command(argv[0], found, search_flags, path);
            if (found.kind == command_kind::none) {
                fflush(stderr);
                exit_status = 127;
                goto done;
            }
            if (found.kind != command_kind::builtin) break;
            // Decided by the first builtin found and then left alone. In "command export a" the
            // first is command, so special stays 0 when the loop comes to export, and a failure
            // there no longer raises an exception. -1 means no builtin was met.
            if (special < 0) special = is_special_builtin(found.builtin) ? 1 : 0;
            is_exec = found.builtin->routine == exec_builtin;
            if (found.builtin->routine != command_builtin) break;
            char** rest = skip_command_words(argv, &path);
            if (!rest) break;
            argc -= static_cast<int>(rest - argv);
            argv = rest;
            search_flags = search_report | search_no_functions;
        }
    }

    if (redirect_status != 0) {
        // A failed redirection on a special builtin abandons the surrounding commands; on other
        // commands it only sets their status.
        if (special > 0) raise_exception(exc_error);
        exit_status = redirect_status;
        goto done;
    }

    if (argc > 0 && found.kind == command_kind::program) {
        run_program(argv, assignments, path, found.path_index, flags, command);
    } else if (argc > 0 && found.kind == command_kind::function) {
        assign_list(assignments, 0);
        call_function(found.function, argc, argv, flags);
    } else {
        // A builtin runs in this process, so its assignments are offered as temporary ones. The
        // destructor below withdraws them even when the builtin ends in an exception.
        set_temporary_assignments(assignments);
        struct clear_temporary {
            ~clear_temporary() { set_temporary_assignments(nullptr); }
        } clear;
        // Assignments without a command, or before a special builtin, are made in the shell
        // itself. "A=1 exec prog" also exports them, so that prog receives A.
        if (argc == 0 || special > 0)
            assign_list(assignments, is_exec && argc > 1 ? var_export : 0);
        if (argc == 0) {
            exit_status = last_substitution_status;
        } else {
            int kind = run_builtin(found.builtin, argc, argv);
            // exc_interrupt is 0, so a builtin that ended without an exception is told apart by a
            // negative value.
            if (kind >= 0) {
                if (kind == exc_exit || kind == exc_exec) raise_exception(exc_exit);
                // An interrupt gives 130, which is 128 + 2. For another signal the number is added
                // in the same way, so a pending 15 gives 143; with none pending 2 is used.
                if (kind == exc_interrupt)
                    exit_status = 130;
                else if (kind == exc_signal)
                    exit_status = 128 + (pending_signal ? pending_signal : 2);
                else
                    exit_status = 2;
                if (kind == exc_interrupt || special > 0)
                    raise_exception(static_cast<exception_kind>(kind));
                // The failure of an ordinary builtin ends here with its status. raise_exception
                // had raised the suppress count, so it is set back to 0 before the shell goes on,
                // which may raise a pending interrupt.
                force_interrupts_on();
            }
        }
        // The redirections of exec outlive the command, as in "exec >file". An exception skips
        // this line, and the old descriptors come back.
        if (is_exec) restore.keep();
    }
done:
    if (last_argument) set_variable("_", last_argument, 0);
}

}  // namespace

// ---------------------------------------------------------------- functions

stored_function* store_function(const node* body) {
    // Rounds the header up to a multiple of 8 so that the copied tree starts aligned: 12 bytes
    // become 16, and 16 stay 16. Header and tree share one block, so a single free releases both.
    size_t header = (sizeof(stored_function) + 7) & ~size_t{7};
    size_t size = size_of_tree(body);
    auto* f = static_cast<stored_function*>(malloc(header + size));
    if (!f) shell_error("memory exhausted");
    f->reference_count = 0;
    f->body = copy_tree(body, reinterpret_cast<char*>(f) + header, size);
    return f;
}

void hold_function(stored_function* function) { ++function->reference_count; }

void release_function(stored_function* function) {
    // A call takes the count from 0 to 1 and back to 0, which frees nothing. If the table lets go
    // of the function during the call, the count falls to 0 then and to -1 when the call ends, so
    // the running body stays valid until it is left.
    if (--function->reference_count < 0) free(function);
}

void define_function(const char* name, node* body) {
    interrupts_off();
    stored_function* f = store_function(body);
    set_function_entry(name, f);
    interrupts_on();
}

void call_function(stored_function* function, int argc, char** argv, int flags) {
    positional_parameters saved_parameters = positional;
    local_save* saved_locals = local_variables;
    interrupts_off();
    local_variables = nullptr;
    hold_function(function);
    ++function_depth;
    positional.count = argc - 1;
    positional.values = argv + 1;
    // The values still belong to the caller's argv and must not be freed. If the function body
    // installs heap-owned parameters, leave_function frees those before it puts the caller's back.
    positional.heap_owned = false;
    positional.getopts_index = 1;
    positional.getopts_offset = -1;
    interrupts_on();
    struct leave_function {
        stored_function* function;
        positional_parameters parameters;
        local_save* locals;
        ~leave_function() {
            interrupts_off();
            --function_depth;
            release_function(function);
            try {
                undo_locals(local_variables);
            } catch (const shell_exception&) {
                // A hook that fails while a local is put back leaves it as it is.
            }
            if (positional.heap_owned) free_positional(positional);
            positional = parameters;
            local_variables = locals;
            // A return ends at the function it was made for. Other bits, such as skip_all, stay
            // set for the caller.
            skip_state &= ~skip_function_return;
            // interrupts_on could throw from here, and an exception leaving a destructor ends the
            // process. A pending interrupt waits for the next polling point.
            interrupt_suppress_count = interrupt_suppress_count - 1;
        }
    } leave{function, saved_parameters, saved_locals};
    // eval_exit is not passed on: the process must not end inside the body, before leave_function
    // has run.
    evaluate(function->body, flags & eval_tested);
}

// ---------------------------------------------------------------- strings and files

int evaluate_string(const char* text, int skip_mask, int flags) {
    input_source_guard source;
    push_string(text);
    stack_mark_scope mark;
    for (;;) {
        node* tree = parse_command_line(false);
        if (tree == end_of_file_tree) break;
        // The last command of the text may replace the process.
        int command_flags = flags;
        // For text of two lines, input remains after the first is parsed, so that line runs
        // without eval_exit and the second one gets it. Otherwise the process would end after the
        // first line.
        if ((flags & eval_exit) && !input_at_end()) command_flags &= ~eval_exit;
        evaluate(tree, command_flags);
        mark.reset();
        if (skip_state) break;
    }
    // Bits outside the mask stop only this text. eval drops skip_all this way; the evaluate that
    // runs the eval command sets it again if the failure counts there, so "eval false || true"
    // goes on.
    skip_state &= skip_mask;
    return skip_state;
}

int command_loop(bool top) {
    int ends = 0;
    for (;;) {
        stack_mark_scope mark;
        if (job_control) show_jobs(stderr, show_changed_only);
        bool interactive = top && option_on(opt_interactive);
        if (interactive) check_mail();
        node* tree = parse_command_line(interactive);
        if (tree == end_of_file_tree) {
            // A nested loop stops at the first end of input. The main loop may get a warning and
            // read on, but gives up after 50 ends without a command run in between.
            if (!top || ends >= 50) break;
            ++ends;
            // A terminal can be read again after its end-of-input key.
            if (interactive) resume_after_end_of_input();
            if (stopped_jobs_warning()) continue;
            if (!option_on(opt_ignoreeof)) break;
            err_string("\nUse \"exit\" to leave shell.\n");
            continue;
        }
        if (!option_on(opt_noexec)) {
            age_stopped_jobs_warning();
            ends = 0;
            evaluate(tree, 0);
        }
        if (skip_state) {
            int skip = skip_state;
            // All skipping ends at this loop, so a return in a dot file leaves just that file,
            // even inside a function. Only skip_all is reported to the caller.
            skip_state = 0;
            return skip & skip_all;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- builtins

int eval_builtin(int argc, char** argv) {
    if (argc < 2) return exit_status;
    const char* text = argv[1];
    // A single operand is used as it stands. Several are joined with one space each, so the
    // operands "echo", "a b" and "c" are parsed again as "echo a b c".
    if (argc > 2) {
        char* out = string_start();
        for (int i = 1; i < argc; ++i) {
            if (i > 1) out = put_string_char(' ', out);
            out = put_string(argv[i], out);
        }
        out = put_string_char('\0', out);
        text = finish_string(out);
    }
    evaluate_string(text, ~skip_all);
    return exit_status;
}

namespace {

// A dot file: the operand itself when it has a "/", else the first regular
// file of that name along PATH.
const char* find_dot_file(const char* name) {
    if (strchr(name, '/')) return name;
    const char* cursor = path_value();
    while (char* candidate = next_path_candidate(&cursor, name)) {
        if (path_option) continue;
        struct stat st;
        // A directory of that name does not end the search. Execute permission is not asked for,
        // since the file is read, not executed.
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    shell_error("%s: not found", name);
}

}  // namespace

int dot_builtin(int argc, char** argv) {
    if (argc < 2) return 0;
    const char* path = find_dot_file(argv[1]);
    positional_parameters saved_parameters = positional;
    // For ". f a b" argc is 4, so the file sees the 2 parameters from argv + 2 on. Without
    // operands it shares the caller's parameters, and changes it makes to them remain.
    bool replaced = argc > 2;
    struct restore_state {
        bool replaced;
        positional_parameters parameters;
        const char* name;
        ~restore_state() {
            if (replaced) {
                if (positional.heap_owned) free_positional(positional);
                positional = parameters;
            }
            command_name = name;
        }
    } restore{replaced, saved_parameters, command_name};
    if (replaced) {
        positional.count = argc - 2;
        positional.values = argv + 2;
        positional.heap_owned = false;
        positional.getopts_index = 1;
        positional.getopts_offset = -1;
    }
    input_source_guard source;
    push_file(path, push_file_new_source);
    command_name = path;
    // A file without commands ends with 0, not with the status from before the dot command.
    exit_status = 0;
    command_loop(false);
    return exit_status;
}

int exit_builtin(int argc, char** argv) {
    // With stopped jobs to warn about, the shell stays and exit counts as successful.
    if (stopped_jobs_warning()) return 0;
    // The exception carries only its kind, so the status has to be stored before the throw.
    if (argc > 1) exit_status = parse_shell_number(argv[1]);
    raise_exception(exc_exit);
}

int return_builtin(int argc, char** argv) {
    int status = argc > 1 ? parse_shell_number(argv[1]) : exit_status;
    // This only marks the return; the commands after it are skipped by the callers that test
    // skip_state. Inside a function the function bit is used even when a dot file is being read
    // there.
    skip_state = function_depth > 0 ? skip_function_return : skip_file_return;
    return status;
}

int break_builtin(int argc, char** argv) {
    int count = 1;
    if (argc > 1) {
        count = parse_shell_number(argv[1]);
        if (count <= 0) shell_error("Illegal number: %s", argv[1]);
    }
    // "break 5" within two loops acts as "break 2". Outside a loop the count becomes 0 and nothing
    // is skipped.
    if (count > loop_depth) count = loop_depth;
    if (count > 0) {
        // Both names share this routine, so the first letter tells continue from break. It also
        // works behind "command", because argv has been moved on to the inner name by then.
        skip_state = argv[0][0] == 'c' ? skip_continue : skip_break;
        skip_count = count;
    }
    return 0;
}

int true_builtin(int, char**) { return 0; }
int false_builtin(int, char**) { return 1; }
