#pragma once
// Starting programs and applets, and waiting for them.
#include <sys/types.h>

// An applet's name runs /bin/kestrix, any other is looked up on PATH;
// returns only when the exec fails.
void exec_applet_or_program(const char* name, char** argv);
// Descriptors the child takes as its standard input and output (-1: ours).
struct spawn_streams {
    int input = -1;
    int output = -1;
};
// -1 with errno when it cannot be started.
pid_t spawn_program(char** argv, spawn_streams streams = {});
// The exit status, 1000 + the signal for a killed child, -1 when there is
// no such child.
int wait_for_exit_code(pid_t pid);
