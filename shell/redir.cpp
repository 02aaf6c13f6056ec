// Redirection of descriptors 0..9, with the old ones saved above 9.
#include "core/io.h"
#include "shell/redir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/expand.h"
#include "shell/jobs.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/output.h"

// Carries out a command's redirection list on the shell's own descriptors and can undo it
// afterwards. The words in the list must first pass through expand_redirections, which stores a
// path or a descriptor number in each node; apply_redirections then works through the nodes in
// order and may push a record of what it displaced. Records form a stack, and applies that push
// none are merely counted, so restore_redirections can tell whether its matching apply left
// something to put back.
int trace_descriptor = 2;

namespace {

constexpr int slot_empty = -2;       // nothing saved
constexpr int slot_was_closed = -3;  // close the descriptor when restoring

// One saving apply's undo data. A slot of 10 or more is the copy of the descriptor with that
// index; negative values are the two markers above.
struct saved_descriptors {
    saved_descriptors* older;
    int slots[10];
    // The count of recordless applies beneath this record, put back when it is popped. From 0, an
    // empty apply gives 1 and a saving apply stores that 1 and resets the counter to 0; the next
    // restore drops it to -1, pops the record and brings back 1.
    int pending_empty_pushes;
    int trace_descriptor;
};
saved_descriptors* saved_stack;
int pending_empty_pushes;

// A here-document literal this small goes into the pipe at once.
constexpr size_t direct_here_document_limit = 4096;

// Reads errno, so nothing that may change it can run between the failed open and this call.
[[noreturn]] void open_failed(const char* verb, const char* path, const char* text) {
    shell_error("cannot %s %s: %s", verb, path, open_error_text(errno, text));
}

int open_noclobber(const char* path) {
    struct stat before;
    // O_EXCL makes the open fail if another process creates the file after stat found none.
    if (stat(path, &before) != 0) return open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (S_ISREG(before.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return -1;
    struct stat after;
    // The path may have been replaced between stat and open, so the opened file must still be
    // non-regular and have the same device and inode.
    if (fstat(fd, &after) != 0 || S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        close(fd);
        // Set after close, which may change errno; open_file reports this value.
        errno = EEXIST;
        return -1;
    }
    return fd;
}

int open_file(const redirection_node* r) {
    const char* path = r->expanded;
    int fd;
    switch (r->kind) {
    case node_kind::redirect_input:
        fd = open(path, O_RDONLY);
        if (fd < 0) open_failed("open", path, "no such file");
        return fd;
    case node_kind::redirect_output:
        // Only the plain output form honours noclobber; redirect_clobber truncates regardless.
        fd = option_on(opt_noclobber) ? open_noclobber(path)
                                      : open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case node_kind::redirect_clobber:
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case node_kind::redirect_append:
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
        break;
    default:   // read-write
        fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
        break;
    }
    if (fd < 0) open_failed("create", path, "nonexistent directory");
    return fd;
}

// The read end of a pipe that delivers the body.
int open_here_document(const redirection_node* r) {
    int ends[2];
    if (pipe(ends) < 0) shell_error("pipe call failed");
    const char* body = r->target ? r->target->text : "";
    bool literal = r->kind == node_kind::here_document_literal;
    size_t length = strlen(body);
    // Nobody reads the pipe yet, so the whole body must fit in it or the shell would block on its
    // own write. A literal of 4096 bytes is written here; one of 4097, or any body needing
    // expansion, gets a child as writer.
    if (literal && length <= direct_here_document_limit) {
        write_all(ends[1], body, length);
    } else if (fork_shell(nullptr, nullptr, fork_mode::no_job_control) == 0) {
        // With the child's read end closed, a reader that quits early ends the child through
        // SIGPIPE instead of leaving it blocked.
        close(ends[0]);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        if (literal) {
            write_all(ends[1], body, length);
        } else {
            // A long expansion streams into the pipe as it grows.
            alloc_stack.spill_descriptor = ends[1];
            char* end = expand_word(r->target, nullptr, 0);
            write_all(ends[1], string_start(), end - string_start());
        }
        _exit(0);
    }
    // The reader sees end of file only once every write end is closed, including this one.
    close(ends[1]);
    return ends[0];
}

bool is_duplication(node_kind kind) {
    return kind == node_kind::dup_output || kind == node_kind::dup_input;
}

bool is_here_document(node_kind kind) {
    return kind == node_kind::here_document_literal || kind == node_kind::here_document_expanded;
}

}  // namespace

void expand_redirections(redirection_node* list) {
    for (redirection_node* r = list; r; r = r->next) {
        // These bodies are expanded later, in open_here_document.
        if (is_here_document(r->kind)) continue;
        if (is_duplication(r->kind)) {
            if (!r->target) continue;
            field_list fields;
            init_field_list(&fields);
            expand_word(r->target, &fields, expand_full | expand_tilde);
            if (!fields.head) shell_error("redir error");
            const char* text = fields.head->text;
            // Exactly one digit or a lone "-" is accepted: "7" gives 7, "-" gives -1 (close), and
            // "12" is an error.
            if (text[0] >= '0' && text[0] <= '9' && text[1] == '\0')
                r->duplicate = text[0] - '0';
            else if (text[0] == '-' && text[1] == '\0')
                r->duplicate = -1;
            else
                shell_error("syntax error: %s", "Bad fd number");
            continue;
        }
        field_list fields;
        init_field_list(&fields);
        expand_word(r->target, &fields, expand_tilde | expand_redirect);
        r->expanded = fields.head ? fields.head->text : const_cast<char*>("");
    }
}

void apply_redirections(redirection_node* list, int flags) {
    ++pending_empty_pushes;
    if (!list) return;
    interrupts_off();
    // Buffered output belongs to the old descriptors and must leave before they change.
    flush_all_output();
    saved_descriptors* record = nullptr;
    if (flags & redirect_save) {
        record = static_cast<saved_descriptors*>(malloc(sizeof(saved_descriptors)));
        if (!record) shell_error("memory exhausted");
        record->pending_empty_pushes = pending_empty_pushes - 1;
        record->trace_descriptor = trace_descriptor;
        for (int& slot : record->slots) slot = slot_empty;
        // Pushed before any descriptor changes, so a restore can undo a list that failed halfway.
        record->older = saved_stack;
        saved_stack = record;
        pending_empty_pushes = 0;
    }
    for (redirection_node* r = list; r; r = r->next) {
        int fd = r->fd;
        bool duplication = is_duplication(r->kind);
        // Duplicating a descriptor onto itself changes nothing, and going on would close it first.
        if (duplication && r->duplicate == fd) continue;
        int opened = -1;
        if (is_here_document(r->kind))
            opened = open_here_document(r);
        else if (!duplication)
            opened = open_file(r);
        // open returned fd itself, so fd was closed before; there is nothing to move, and
        // restoring means closing it.
        if (opened == fd) {
            if (record && record->slots[fd] == slot_empty) record->slots[fd] = slot_was_closed;
            continue;
        }
        // Only the first change to a descriptor is saved, so two redirections of descriptor 1
        // still restore the original.
        if (record && record->slots[fd] == slot_empty) {
            int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (copy < 0) {
                if (errno != EBADF) {
                    int error = errno;
                    if (opened >= 0) close(opened);
                    errno = error;
                    shell_error("%d: %m", fd);
                }
                record->slots[fd] = slot_was_closed;
            } else {
                record->slots[fd] = copy;
                close(fd);
            }
        } else {
            close(fd);
        }
        if (duplication) {
            // A duplicate of -1 skips dup2 and leaves fd closed.
            if (r->duplicate >= 0 && dup2(r->duplicate, fd) < 0 && errno != EMFILE)
                shell_error("%d: %m", r->duplicate);
        } else {
            if (dup2(opened, fd) < 0 && errno != EMFILE) {
                int error = errno;
                close(opened);
                errno = error;
                shell_error("%d: %m", opened);
            }
            close(opened);
        }
    }
    interrupts_on();
    // Trace output keeps going to the original descriptor 2 through its saved copy.
    if (record && flags == redirect_save_trace && record->slots[2] >= 0)
        trace_descriptor = record->slots[2];
}

int apply_redirections_catching(redirection_node* list, int flags) {
    sig_atomic_t depth = interrupt_suppress_count;
    try {
        apply_redirections(list, flags);
        return 0;
    } catch (const shell_exception& e) {
        if (e.kind != exc_error) throw;
        // The throw skipped interrupts_on, so the suppression depth is put back by hand. Any
        // record already pushed stays for restore_redirections.
        interrupt_suppress_count = depth;
        return 2;
    }
}

// Undoes the latest apply. With keep, the current descriptors stay as they are and only the saved
// copies are closed.
void restore_redirections(bool keep) {
    if (--pending_empty_pushes >= 0) return;
    saved_descriptors* record = saved_stack;
    if (!record) {
        pending_empty_pushes = 0;
        return;
    }
    // Runs on the way out of exceptions too: no interrupt is raised here.
    interrupt_suppress_count = interrupt_suppress_count + 1;
    flush_all_output();
    for (int fd = 0; fd < 10; ++fd) {
        int slot = record->slots[fd];
        if (slot == slot_was_closed) {
            if (!keep) close(fd);
        } else if (slot >= 0) {
            if (!keep) dup2(slot, fd);
            close(slot);
        }
    }
    saved_stack = record->older;
    pending_empty_pushes = record->pending_empty_pushes;
    trace_descriptor = record->trace_descriptor;
    free(record);
    interrupt_suppress_count = interrupt_suppress_count - 1;
}

// Drops every record without putting descriptors back. The trace descriptor returns to 2 because
// it may have named a copy closed here.
void forget_saved_redirections() {
    while (saved_descriptors* record = saved_stack) {
        for (int slot : record->slots)
            if (slot >= 0) close(slot);
        saved_stack = record->older;
        free(record);
    }
    pending_empty_pushes = 0;
    trace_descriptor = 2;
}

void restore_all_redirections(bool keep) {
    while (saved_stack) {
        // A positive count would make the call below merely decrement it; zero forces a pop on
        // each pass.
        pending_empty_pushes = 0;
        restore_redirections(keep);
    }
    pending_empty_pushes = 0;
}
