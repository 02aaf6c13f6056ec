// The signal name table shared by kill, killall and the shell.
#include "procs/signals.h"

#include <signal.h>
#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/numbers.h"

#ifndef SIGPOLL
// Translates between signal numbers and names through one constant table, searched from the top in
// both directions. Numbers come from the platform's own macros, so the table order carries no
// meaning for lookups.
#define SIGPOLL SIGIO
#endif

// In the order kill -l lists them; the numbers differ between platforms.
const signal_entry signal_table[signal_table_size] = {
    {0, "EXIT"},          {SIGHUP, "HUP"},       {SIGINT, "INT"},       {SIGQUIT, "QUIT"},
    {SIGILL, "ILL"},      {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"},     {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},    {SIGBUS, "BUS"},       {SIGSEGV, "SEGV"},     {SIGSYS, "SYS"},
    {SIGPIPE, "PIPE"},    {SIGALRM, "ALRM"},     {SIGTERM, "TERM"},     {SIGUSR1, "USR1"},
    {SIGUSR2, "USR2"},    {SIGCHLD, "CHLD"},     {SIGPWR, "PWR"},       {SIGWINCH, "WINCH"},
    {SIGURG, "URG"},      {SIGPOLL, "POLL"},     {SIGSTOP, "STOP"},     {SIGTSTP, "TSTP"},
    {SIGCONT, "CONT"},    {SIGTTIN, "TTIN"},     {SIGTTOU, "TTOU"},     {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"},    {SIGXCPU, "XCPU"},     {SIGXFSZ, "XFSZ"},
};

static_assert(SIGXFSZ < 32 && SIGPWR < 32 && SIGSYS < 32, "signal numbers fit the table");

// A number outside the table is returned as digits in a static buffer, which the next such call
// overwrites; print or copy it first. Twelve bytes hold the longest int, sign and NUL included.
const char* signal_name(int number) {
    for (const signal_entry& entry : signal_table)
        if (entry.number == number) return entry.name;
    static char text[12];
    snprintf(text, sizeof text, "%d", number);
    return text;
}

// Digits are tried first, then names without regard to case and with an optional prefix: "sigterm"
// becomes "term" and matches TERM. Callers take a negative result as unknown, since 0 is a valid
// answer.
int signal_number(const char* text) {
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        uint32_t n = text_to_unsigned(text, nullptr, 10);
        if (errno == 0) return static_cast<int>(n);
    }
    if (strncasecmp(text, "SIG", 3) == 0) text += 3;
    for (const signal_entry& entry : signal_table)
        if (strcasecmp(text, entry.name) == 0) return entry.number;
    return -1;
}
