// Password check, identity change, environment and shell start for su.
#include "system/identity.h"

#include <grp.h>
#include <shadow.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if KESTRIX_HAVE_CRYPT
#include <dlfcn.h>
#endif

#include "core/checked.h"
#include "core/messages.h"
#include "core/paths.h"

namespace {

// One buffer for the process: the typed password never leaves it.
char typed_password[128];

// Stands for the stored hash of a user without a shadow entry: no typed
// password hashes to it, so the check still prompts, then fails.
constexpr char missing_hash[] = "!!";

// An empty handler, not SIG_IGN: an ignored signal would leave the read in ask_password waiting,
// while the default action would end the process with echo still off.
void ignore_signal(int) {}

// The shadow entry's hash, malloc'd, or null without an entry.
char* shadow_hash(const char* name) {
    size_t size = 256;
    for (;;) {
        char* buffer = static_cast<char*>(checked_alloc(size));
        struct spwd entry, *found = nullptr;
        int rc = getspnam_r(name, &entry, buffer, size, &found);
        if (rc == ERANGE) {
            free(buffer);
            // ERANGE means the entry did not fit, so the lookup is repeated with twice the room:
            // 256, 512, 1024 bytes and so on. Other errors leave found null and end as "no entry".
            size *= 2;
            continue;
        }
        char* hash = found ? checked_strdup(found->sp_pwdp) : nullptr;
        // The buffer still holds the hash, so it is wiped before it goes back to the heap. The
        // caller owns the copy and frees it.
        explicit_bzero(buffer, size);
        free(buffer);
        return hash;
    }
}

}  // namespace

void wipe_typed_password() { explicit_bzero(typed_password, sizeof typed_password); }

char* ask_password(unsigned timeout_seconds, const char* prompt) {
    // The wipe also supplies the terminator: at most 127 of the 128 bytes are read, so a zero byte
    // always follows the input and the strcspn below stays inside the buffer.
    wipe_typed_password();
    struct termios saved, quiet;
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // Drops what was typed before the prompt, so that it is not taken as part of the password.
        tcflush(STDIN_FILENO, TCIFLUSH);
        quiet = saved;
        // With flow control off, Ctrl-S and Ctrl-Q no longer pause and resume output; without
        // IUCLC, capitals are not turned into small letters.
        quiet.c_iflag &= ~(IXON | IXOFF | IXANY | IUCLC);
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | TOSTOP);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // No SA_RESTART: an interrupt (or the alarm) ends the read.
    struct sigaction ignore {}, old_interrupt {}, old_alarm {};
    ignore.sa_handler = ignore_signal;
    sigaction(SIGINT, &ignore, &old_interrupt);
    if (timeout_seconds) {
        sigaction(SIGALRM, &ignore, &old_alarm);
        alarm(timeout_seconds);
    }
    fputs(prompt, stdout);
    fflush(stdout);
    ssize_t n = read(STDIN_FILENO, typed_password, sizeof typed_password - 1);
    char* result = nullptr;
    // A bare Enter gives n == 1 and an empty text, which is still an answer; end of input (0) and
    // an interrupted read (-1) give null.
    if (n > 0) {
        typed_password[strcspn(typed_password, "\r\n")] = '\0';
        result = typed_password;
    }
    if (timeout_seconds) {
        // The alarm is cancelled before the old action returns; a late one would otherwise meet
        // that action, which by default ends the process.
        alarm(0);
        sigaction(SIGALRM, &old_alarm, nullptr);
    }
    sigaction(SIGINT, &old_interrupt, nullptr);
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    putchar('\n');
    fflush(stdout);
    return result;
}

bool texts_match_in_constant_time(const char* a, const char* b) {
    size_t a_length = strlen(a), b_length = strlen(b);
    // Starts at 1 when the lengths differ, so "abc" against "ab" fails whatever the loop finds.
    // The loop has no early exit and its count depends on the first text alone.
    unsigned char difference = a_length != b_length;
    for (size_t i = 0; i < a_length; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ (i < b_length ? b[i] : 0));
    return difference == 0;
}

#if KESTRIX_HAVE_CRYPT
// The hashing library is opened at the first password check: linked in, it
// was loaded and relocated at the start of every applet.
using crypt_routine = char* (*)(const char* phrase, const char* setting);

crypt_routine crypt_call() {
    static crypt_routine call;
    if (call) return call;
    void* handle = dlopen(KESTRIX_CRYPT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle) call = reinterpret_cast<crypt_routine>(dlsym(handle, "crypt"));
    if (!call) fatal_message("password check: %s", dlerror());
    return call;
}

bool hash_matches(const char* typed, const char* stored) {
    // The stored hash doubles as the setting: it carries the method and salt, so the right
    // password reproduces the whole text.
    const char* result = crypt_call()(typed, stored);
    return result && result[0] != '*' && texts_match_in_constant_time(result, stored);
}
#else
bool hash_matches(const char*, const char*) {
    fatal_message("password check not supported in this build");
}
#endif

bool check_password(const struct passwd* entry) {
    char* stored = nullptr;
    if (strcmp(entry->pw_passwd, "x") == 0 || strcmp(entry->pw_passwd, "*") == 0) {
        stored = shadow_hash(entry->pw_name);
        if (!stored) stored = checked_strdup(missing_hash);
    } else {
        stored = checked_strdup(entry->pw_passwd);
    }
    // An empty stored field means no password is set: the check succeeds without a prompt.
    bool match = !stored[0];
    if (!match) {
#if !KESTRIX_HAVE_CRYPT
        // Without libcrypt no password can be checked: say so before asking.
        fatal_message("password check not supported in this build");
#endif
        const char* typed = ask_password(0, "Password: ");
        match = typed && hash_matches(typed, stored);
        wipe_typed_password();
    }
    free(stored);
    return match;
}

void change_identity(const struct passwd* entry) {
    // The user id must change last: once root is given up, the process may no longer set its
    // groups or group id.
    if (initgroups(entry->pw_name, entry->pw_gid) != 0) fatal_errno("cannot set groups");
    checked_setgid(entry->pw_gid);
    checked_setuid(entry->pw_uid);
}

// A login rebuilds the environment from nothing but TERM; otherwise variables are only
// overwritten, or left alone when change_environment is false.
void setup_user_environment(const char* shell, bool login, bool change_environment,
                            const struct passwd* entry) {
    if (login) {
        if (chdir(entry->pw_dir) != 0) {
            checked_chdir("/");
            fputs("warning: cannot change to home directory\n", stderr);
        }
        const char* term = getenv("TERM");
        // getenv points into the environment that clearenv discards, so the value is copied first.
        char* kept_term = term ? checked_strdup(term) : nullptr;
        clearenv();
        if (kept_term) checked_setenv("TERM", kept_term);
        free(kept_term);
        checked_setenv("PATH", entry->pw_uid == 0 ? "/sbin:/usr/sbin:/bin:/usr/bin"
                                                  : "/bin:/usr/bin");
        checked_setenv("USER", entry->pw_name);
        checked_setenv("LOGNAME", entry->pw_name);
    } else if (!change_environment) {
        return;
    } else if (entry->pw_uid != 0) {
        // For root without a login, USER and LOGNAME keep the caller's values; only HOME and SHELL
        // change.
        checked_setenv("USER", entry->pw_name);
        checked_setenv("LOGNAME", entry->pw_name);
    }
    checked_setenv("HOME", entry->pw_dir);
    checked_setenv("SHELL", shell);
}

void run_user_shell(const char* shell, bool login, const char* command, char** extra) {
    size_t extra_count = 0;
    while (extra && extra[extra_count]) ++extra_count;
    // Four slots beyond the extras: the shell's name, "-c", the command and the closing null.
    char** argv = static_cast<char**>(checked_alloc((extra_count + 4) * sizeof *argv));
    size_t n = 0;
    const char* base = path_last_component(shell);
    // A leading dash in argv[0] tells a shell to act as a login shell: "/bin/sh" becomes "-sh".
    argv[n++] = login ? checked_format("-%s", base) : checked_strdup(base);
    if (command) {
        argv[n++] = const_cast<char*>("-c");
        argv[n++] = const_cast<char*>(command);
    }
    for (size_t i = 0; i < extra_count; ++i) argv[n++] = extra[i];
    argv[n] = nullptr;
    execv(shell, argv);
    // Reached only when execv fails, since success replaces the process.
    fatal_errno("cannot run %s", shell);
}

bool shell_is_listed(const char* shell) {
    bool listed = false;
    setusershell();
    while (const char* line = getusershell())
        if (strcmp(line, shell) == 0) {
            listed = true;
            break;
        }
    // Reached after a match as well as at the end of the list, so the list is closed either way.
    endusershell();
    return listed;
}
