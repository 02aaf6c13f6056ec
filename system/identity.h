#pragma once
// The steps of becoming another user: the password check (with the terminal
// prompt), the identity change, the environment and the shell start.
#include <pwd.h>

// True when the entry needs no password or the typed one matches.
bool check_password(const struct passwd* entry);
// The typed line without its line end (a buffer wiped before each use and
// by wipe_typed_password), or null when nothing could be read.  A timeout
// of 0 waits without end; an interrupt ends the read.
char* ask_password(unsigned timeout_seconds, const char* prompt);
void wipe_typed_password();
// True when both texts are equal; the time taken does not depend on where
// they differ.
bool texts_match_in_constant_time(const char* a, const char* b);
// True when the password hash matches the typed text (libcrypt's crypt);
// a failed or "*" result never matches.
bool hash_matches(const char* typed, const char* stored);

void change_identity(const struct passwd* entry);
void setup_user_environment(const char* shell, bool login, bool change_environment,
                            const struct passwd* entry);
[[noreturn]] void run_user_shell(const char* shell, bool login, const char* command,
                                 char** extra_arguments);
// True when the shell is one of "/etc/shells".
bool shell_is_listed(const char* shell);
