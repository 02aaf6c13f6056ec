#pragma once
// The conditional expressions of test, "[" and "[[", also called in-process
// by the shell's builtins of the same names: syntax and number errors are
// reported as one warning and give status 2, never the fatal path.
// Result: 0 true, 1 false, 2 error.  Argument 0 selects the closing
// bracket: a name beginning with "[" needs "]" ("[[" needs "]]") last.
int test_main(int argc, char** argv);
