// ps: one line per process.
#include <cstdio>
#include <cstring>

#include "core/applets.h"
#include "core/messages.h"
#include "core/users.h"
#include "procs/process_scan.h"

namespace {

// Prints a table of processes, cutting each row to a fixed width. Every step of the walk yields
// one record; its fixed columns are printed first, and the command line gets whatever width they
// leave.
constexpr int line_width = 79;

}  // namespace

int ps_main(int, char**) {
    puts("  PID  Uid     Gid        VSZ Stat Command");
    process_info* p = nullptr;
    while ((p = next_process(p, want_pid | want_owner | want_stat))) {
        int used;
        // A zero size is shown as blanks; the eight spaces stand for the number and its two
        // separators, keeping Stat aligned.
        if (p->vsz_kb)
            used = printf("%5u %-8s %-8s %6lu %s ", p->pid, cached_user_name(p->uid),
                          cached_group_name(p->gid), static_cast<unsigned long>(p->vsz_kb),
                          p->state);
        else
            used = printf("%5u %-8s %-8s        %s ", p->pid, cached_user_name(p->uid),
                          cached_group_name(p->gid), p->state);
        // Room is at most 79, and the extra byte takes the NUL. With 40 columns used, 39 remain
        // for the command.
        char command[line_width + 1];
        // A failed write (printf gives -1) leaves no room either.
        size_t room = used >= 0 && used < line_width ? static_cast<size_t>(line_width - used) : 0;
        process_command_line(command, room, p->pid, p->name);
        puts(command);
    }
    flush_stdout_and_exit(0);
}
