#pragma once
// Redirection of the shell's descriptors 0..9, temporarily (the old ones are
// saved above 9 and put back) or for good (exec, subshell children).
#include "shell/nodes.h"

enum : int {
    redirect_save = 1,         // keep the previous descriptors for restore_redirections
    redirect_save_trace = 3,   // and point trace_descriptor at the saved copy of 2
};

extern int trace_descriptor;   // 2, or its saved copy while 2 is redirected

void expand_redirections(redirection_node* list);
void apply_redirections(redirection_node* list, int flags);
// The same under a handler: 0, or 2 after a shell error (message printed).
int apply_redirections_catching(redirection_node* list, int flags);
void restore_redirections(bool keep);
void restore_all_redirections(bool keep);
// In a forked child: the parent's saved copies are closed and forgotten, so
// that a child that lives on (a background job) holds no descriptor the
// parent meant to put back.
void forget_saved_redirections();

// Applies with saving and restores when the scope ends, on every path.
class redirection_scope {
public:
    redirection_scope(redirection_node* list, int flags) {
        try {
            apply_redirections(list, flags);
        } catch (...) {
            restore_redirections(false);   // the push happened even when it failed
            throw;
        }
    }
    ~redirection_scope() { restore_redirections(keep_); }
    void keep() { keep_ = true; }   // exec: the new descriptors stay
    redirection_scope(const redirection_scope&) = delete;
    redirection_scope& operator=(const redirection_scope&) = delete;

private:
    bool keep_ = false;
};
