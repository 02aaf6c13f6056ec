// umask, ulimit and times: the process's creation mask, resource limits and
// used times.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fileutils/mode.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/output.h"
#include "shell/utilities.h"

namespace {

// Shows and changes limits that the kernel keeps for the process, and prints its used times. A
// constant table drives ulimit: an option letter selects a row, whose resource number goes to
// getrlimit or setrlimit and whose shift converts between the user's units and the kernel's. umask
// works with plain octal or with symbolic modes, which it inverts because a mask names the
// permissions withheld. Bad operands end in shell_error before anything is changed.
struct limit_row {
    char letter;
    int resource;
    unsigned char shift;   // values are shown and given in units of 1 << shift
    const char* label;
};

// The order here is the order of ulimit -a. With shift 9, a file limit given as 8 is set as 4096
// bytes.
constexpr limit_row limit_rows[] = {
    {'t', RLIMIT_CPU, 0, "time(seconds)"},
    {'f', RLIMIT_FSIZE, 9, "file(blocks)"},
    {'d', RLIMIT_DATA, 10, "data(kb)"},
    {'s', RLIMIT_STACK, 10, "stack(kb)"},
    {'c', RLIMIT_CORE, 9, "coredump(blocks)"},
    {'m', RLIMIT_RSS, 10, "memory(kb)"},
    {'l', RLIMIT_MEMLOCK, 10, "locked memory(kb)"},
    {'p', RLIMIT_NPROC, 0, "process"},
    {'n', RLIMIT_NOFILE, 0, "nofiles"},
    {'v', RLIMIT_AS, 10, "vmemory(kb)"},
    {'w', RLIMIT_LOCKS, 0, "locks"},
};

// The limit letters in ulimit_builtin's option string each have a row here, so it uses the result
// without a null test.
const limit_row* limit_row_for(int letter) {
    for (const limit_row& row : limit_rows)
        if (row.letter == letter) return &row;
    return nullptr;
}

void show_limit(const limit_row& row, bool hard) {
    struct rlimit limit;
    getrlimit(row.resource, &limit);
    rlim_t value = hard ? limit.rlim_max : limit.rlim_cur;
    // Tested before the shift, which would turn the infinite value into an ordinary number. The
    // shift rounds down: 1000 bytes show as 1 block of 512.
    if (value == RLIM_INFINITY)
        out_string("unlimited\n", stdout);
    else
        out_format("%lld\n", static_cast<long long>(value >> row.shift));
}

// A limit given in the row's units; a value beyond what the limit type can
// hold is refused rather than wrapped.
rlim_t parse_limit(const char* text, const limit_row& row) {
    if (strncmp(text, "unlimited", 9) == 0) return RLIM_INFINITY;
    if (!*text) shell_error("bad number");
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') shell_error("bad number");
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, since the product could wrap. At 1844674407370955161 a next
        // digit of 5 just fits 64 bits and 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) shell_error("bad number");
        value = value * 10 + digit;
    }
    if (value > (UINT64_MAX >> row.shift)) shell_error("bad number");
    value <<= row.shift;
    rlim_t limit = static_cast<rlim_t>(value);
    // Refuses a value that a narrower rlim_t would cut short, and a number that happens to equal
    // RLIM_INFINITY and would lift the limit.
    if (static_cast<uint64_t>(limit) != value || limit == RLIM_INFINITY) shell_error("bad number");
    return limit;
}

void write_time(clock_t t, long ticks, char end) {
    long value = static_cast<long>(t);
    // At 100 ticks a second, 12345 ticks are 123 whole seconds and 45 ticks, printed as 2m3.450s.
    out_format("%ldm%ld.%.3lds%c", value / ticks / 60, value / ticks % 60,
               (value % ticks) * 1000 / ticks, end);
}

}  // namespace

int umask_builtin(int, char**) {
    bool symbolic = false;
    while (next_builtin_option("S")) symbolic = true;
    interrupts_off();
    // The mask can be read only by setting it, so it is 0 for a moment; with interrupts off none
    // can leave it so.
    mode_t mask = umask(0);
    umask(mask);
    interrupts_on();
    const char* operand = *builtin_arguments;
    if (!operand) {
        if (!symbolic) {
            out_format("%.4o\n", static_cast<unsigned>(mask));
            return 0;
        }
        char text[32];
        char* p = text;
        for (int who = 0; who < 3; ++who) {
            int shift = 6 - 3 * who;
            if (who) *p++ = ',';
            *p++ = "ugo"[who];
            *p++ = '=';
            // 04 moves left to the class and right to the bit. For mask 022 the group tests 040,
            // 020 and 010, finds 020 set and prints "g=rx".
            for (int bit = 0; bit < 3; ++bit)
                if (!(mask & (04 << shift >> bit))) *p++ = "rwx"[bit];
        }
        *p = '\0';
        out_format("%s\n", text);
        return 0;
    }
    mode_t new_mask = 0;
    if (operand[0] >= '0' && operand[0] <= '9') {
        for (const char* p = operand; *p; ++p) {
            if (*p < '0' || *p > '7') shell_error("Illegal number: %s", operand);
            new_mask = static_cast<mode_t>((new_mask << 3) | static_cast<mode_t>(*p - '0'));
        }
    } else {
        // Symbolic modes speak of permissions granted, so the mask is inverted before and after:
        // 022 allows 0755, "g+w" makes that 0775, and the new mask is 002.
        mode_t allowed = ~mask & 0777;
        if (!parse_mode(operand, &allowed)) shell_error("illegal mode: %s", operand);
        new_mask = ~allowed & 0777;
    }
    umask(new_mask);
    return 0;
}

int ulimit_builtin(int, char**) {
    enum { both = 0, soft_only = 1, hard_only = 2 } which = both;
    bool all = false;
    // Without a limit letter the file size limit is meant.
    const limit_row* row = limit_row_for('f');
    while (int letter = next_builtin_option("HSatfdscmlpnvw")) {
        if (letter == 'H')
            which = hard_only;
        else if (letter == 'S')
            which = soft_only;
        else if (letter == 'a')
            all = true;
        else
            row = limit_row_for(letter);
    }
    char** operands = builtin_arguments;
    if (operands[0] && (all || operands[1])) shell_error("too many arguments");
    if (operands[0]) {
        rlim_t value = parse_limit(operands[0], *row);
        struct rlimit limit;
        // The present pair is read first so that -S or -H changes one half and keeps the other;
        // with neither, both get the new value.
        getrlimit(row->resource, &limit);
        if (which != hard_only) limit.rlim_cur = value;
        if (which != soft_only) limit.rlim_max = value;
        if (setrlimit(row->resource, &limit) != 0)
            shell_error("error setting limit (%s)", strerror(errno));
        return 0;
    }
    if (all) {
        for (const limit_row& each : limit_rows) {
            out_format("%-20s ", each.label);
            show_limit(each, which == hard_only);
        }
        return 0;
    }
    show_limit(*row, which == hard_only);
    return 0;
}

// The first line holds the shell's own user and system time, the second that of the children it
// has waited for.
int times_builtin(int, char**) {
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    struct tms t;
    times(&t);
    write_time(t.tms_utime, ticks, ' ');
    write_time(t.tms_stime, ticks, '\n');
    write_time(t.tms_cutime, ticks, ' ');
    write_time(t.tms_cstime, ticks, '\n');
    return 0;
}
