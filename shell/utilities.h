#pragma once
// The builtins that are utilities of their own: cd (chdir), pwd, read,
// umask, ulimit, times, help; and echo, test, [ and [[, which run the
// applets' routines inside the shell.

// The shell's idea of the current directory (PWD), or "" while unknown.
extern char* logical_directory;
// Start-up: PWD from the environment when it names ".", else computed.
void init_current_directory();
// Updates OLDPWD (when remember_old), PWD and the two directory strings.
void set_current_directory(const char* logical_path, bool remember_old);
void free_directory_state();

int cd_builtin(int argc, char** argv);
int pwd_builtin(int argc, char** argv);
int read_builtin(int argc, char** argv);
int umask_builtin(int argc, char** argv);
int ulimit_builtin(int argc, char** argv);
int times_builtin(int argc, char** argv);
int help_builtin(int argc, char** argv);
int echo_builtin(int argc, char** argv);
int test_builtin(int argc, char** argv);   // also [ and [[
