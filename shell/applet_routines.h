#pragma once
// Runs another applet's entry routine inside the shell (echo, test, kill):
// its messages carry the builtin's name and its output goes through the
// same stdio streams as the shell's own.
int run_applet_routine(int (*routine)(int, char**), int argc, char** argv);
