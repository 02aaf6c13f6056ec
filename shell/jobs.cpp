// The job table, forking and waiting, job reports and job control.
#include "shell/jobs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/scope_guard.h"
#include "shell/applet_routines.h"
#include "shell/memory.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/heap_text.h"
#include "shell/eval.h"
#include "shell/exec.h"
#include "shell/input.h"
#include "shell/options.h"
#include "shell/output.h"
#include "shell/redir.h"
#include "shell/trap.h"

// Keeps a growable table of jobs, each a set of forked children, and threads a list through the
// same records that ranks them for %+ and %-. A caller takes a record from make_job, passes it to
// fork_shell once per process and then waits. reap collects one child at a time, stores its status
// in the table and derives the job's state from all its processes; the waiting loops run until
// that state leaves job_running. A pointer to a record holds only until make_job next grows the
// table, and wait_for_job and show_job can release a finished record.
bool job_control;
int tty_descriptor = -1;
pid_t last_background_pid;
// Children forked with a null job, which have no record in the table; reap lowers the count when
// an ended child matches no job.
int unattached_children;

namespace {

// One heap block, moved by realloc when it grows. A record keeps its index while in use, so its
// job number does not change.
job* job_table;
int job_table_size;
job* current_job;
// The terminal's foreground group when job control was turned on; turning it off hands the
// terminal back to this group and rejoins it.
pid_t initial_process_group;
int stopped_warning_age;   // 2 just written, 1 one command ago, 0 stale

int job_number(const job* jp) { return static_cast<int>(jp - job_table) + 1; }

// Walks the links rather than the records, so removing the head needs no special case. A job that
// is not in the list changes nothing.
void unlink_current(job* jp) {
    for (job** link = &current_job; *link; link = &(*link)->previous_job) {
        if (*link == jp) {
            *link = jp->previous_job;
            return;
        }
    }
}

// Unlinking first keeps a job from standing in the list twice, which would close it into a loop.
void push_current(job* jp) {
    unlink_current(jp);
    jp->previous_job = current_job;
    current_job = jp;
}

// A job put in the background goes after every stopped job.
void move_behind_stopped(job* jp) {
    unlink_current(jp);
    // Stops at the first job that is not stopped, or at the end. With stopped jobs 3 and 1 ahead
    // of running job 2, job 4 goes in to give 3, 1, 4, 2.
    job** link = &current_job;
    while (*link && (*link)->state == job_stopped) link = &(*link)->previous_job;
    jp->previous_job = *link;
    *link = jp;
}

void free_job(job* jp) {
    // Interrupts are held off so that none can leave freed texts in a record still marked as in
    // use.
    interrupts_off();
    for (int i = 0; i < jp->process_count; ++i) free(jp->processes[i].command);
    // The entry of a one-process job lies inside the record itself and must not go to free.
    if (jp->processes != &jp->single) free(jp->processes);
    unlink_current(jp);
    jp->flags = 0;
    jp->process_count = 0;
    interrupts_on();
}

// Grows the table by four records, adjusting every pointer into it.
void grow_job_table() {
    // Pointers into the table become indexes before realloc, since the block may move and the old
    // addresses then mean nothing; -1 stands for null.
    auto index_of = [](const job* p) { return p ? p - job_table : -1; };
    ptrdiff_t current = index_of(current_job);
    ptrdiff_t previous[64];
    ptrdiff_t* links = job_table_size <= 64 ? previous
                                            : static_cast<ptrdiff_t*>(malloc(job_table_size *
                                                                             sizeof(ptrdiff_t)));
    if (!links) shell_error("memory exhausted");
    for (int i = 0; i < job_table_size; ++i) links[i] = index_of(job_table[i].previous_job);
    auto* grown = static_cast<job*>(realloc(job_table, (job_table_size + 4) * sizeof(job)));
    // The old block stays valid when realloc fails, so job_table is left as it was.
    if (!grown) {
        if (links != previous) free(links);
        shell_error("memory exhausted");
    }
    auto at = [&](ptrdiff_t i) { return i < 0 ? nullptr : grown + i; };
    for (int i = 0; i < job_table_size; ++i) {
        job& j = grown[i];
        j.previous_job = at(links[i]);
        // single moved along with its record, so the pointer to it is set anew; a separate heap
        // array did not move.
        if (j.process_slots <= 1) j.processes = &j.single;
    }
    if (links != previous) free(links);
    current_job = at(current);
    memset(static_cast<void*>(grown + job_table_size), 0, 4 * sizeof(job));
    job_table = grown;
    job_table_size += 4;
}

bool any_job(uint8_t state) {
    for (int i = 0; i < job_table_size; ++i)
        if ((job_table[i].flags & job_in_use) && job_table[i].state == state) return true;
    return false;
}

// Waits for a child with every signal blocked between the check and the
// sleep, so that no signal slips past: a pending interrupt is raised here.
pid_t wait_one(int* status, bool blocking) {
    // Stops are reported only under job control; without it a stopped child's job still counts as
    // running.
    int flags = job_control ? WUNTRACED : 0;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid;
    for (;;) {
        // Even a blocking wait polls: the sleep is left to sigsuspend, which restores the caller's
        // mask and sleeps in one step, so a child that ends after this check still wakes it. An
        // error, such as no children left, gives -1 and ends the loop.
        pid = waitpid(-1, status, flags | WNOHANG);
        if (pid != 0 || !blocking) break;
        if (interrupt_pending && interrupt_suppress_count == 0) {
            // The caller's mask goes back first, because the restore after the loop is not reached
            // if the raise leaves this function.
            sigprocmask(SIG_SETMASK, &old, nullptr);
            raise_interrupt();
        }
        sigsuspend(&old);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// One process still at -1 makes the whole job running, even if others have stopped. With none
// running, a single stop makes it stopped: one exited and one stopped process give job_stopped.
// The stop's status is kept for job_exit_status and show_job.
uint8_t job_state_from_processes(job* jp) {
    bool stopped = false;
    for (int i = 0; i < jp->process_count; ++i) {
        int st = jp->processes[i].status;
        if (st == -1) return job_running;
        if (WIFSTOPPED(st)) {
            stopped = true;
            jp->stop_status = st;
        }
    }
    return stopped ? job_stopped : job_done;
}

void give_terminal_to(pid_t group) {
    if (tty_descriptor >= 0) tcsetpgrp(tty_descriptor, group);
}

struct termios shell_terminal_modes;
bool terminal_modes_noted;

void write_command_texts(FILE* stream, const job* jp) {
    for (int i = 0; i < jp->process_count; ++i)
        fprintf(stream, i ? " | %s" : "%s", jp->processes[i].command);
    fputc('\n', stream);
}

// An operand naming a job: for kill, the text that addresses it.
char* kill_operand_for_job(const char* text) {
    // Only the first process is named. As group leader its pid is also the group's number, so a
    // job led by 1200 gives " -1200" under job control and "1200" without.
    job* jp = find_job(text, false);
    char buffer[24];
    // A job of its own process group is signalled as a group; without job
    // control the job has no group of its own and its process is signalled.
    if (jp->flags & job_controlled)
        snprintf(buffer, sizeof buffer, " -%u", static_cast<unsigned>(jp->processes[0].pid));
    else
        snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(jp->processes[0].pid));
    return stack_strdup(buffer);
}

}  // namespace

void init_jobs() {
    struct sigaction act = {};
    act.sa_handler = child_event;
    sigemptyset(&act.sa_mask);
    // SA_RESTART keeps a child's end from failing slow system calls with EINTR; sigsuspend is not
    // restarted and so still wakes in wait_one.
    act.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &act, nullptr);
    monitor_changed_hook = set_job_control;
    init_command_search();
}

// Takes the first free slot. Without job control, a finished job already collected by the wait
// builtin also gives up its slot, so a script that waits for its background jobs does not keep
// growing the table.
job* make_job(const node*, int count) {
    job* jp = nullptr;
    for (int i = 0; i < job_table_size && !jp; ++i) {
        job& j = job_table[i];
        if (!(j.flags & job_in_use)) {
            jp = &j;
        } else if (!job_control && j.state == job_done && (j.flags & job_waited)) {
            free_job(&j);
            jp = &j;
        }
    }
    if (!jp) {
        grow_job_table();
        // Growing adds four records at the end, so the first new one is at the size less four.
        jp = &job_table[job_table_size - 4];
    }
    memset(jp, 0, sizeof *jp);
    jp->flags = job_in_use | (job_control ? job_controlled : 0);
    push_current(jp);
    jp->process_slots = static_cast<uint16_t>(count);
    if (count > 1) {
        jp->processes = static_cast<process_entry*>(calloc(count, sizeof(process_entry)));
        if (!jp->processes) {
            jp->processes = &jp->single;
            free_job(jp);
            shell_error("memory exhausted");
        }
    } else {
        jp->processes = &jp->single;
    }
    return jp;
}

// The child returns 0 with job control off and an empty table, so jp is no longer valid there. The
// parent stores the pid in the job's next entry; for a pipeline the first fork thus fixes the
// group that later ones join.
pid_t fork_shell(job* jp, const node* tree, fork_mode mode) {
    // Output still buffered at the fork would be written by both parent and child.
    flush_all_output();
    // Taken before the child raises subshell_level; process groups are set up only in children of
    // the top shell.
    bool was_top = subshell_level == 0;
    // Every signal stays blocked from before the fork until the child has
    // set its own dispositions: a signal sent to it at once (kill %1 right
    // after "&") stays pending instead of meeting an action inherited from
    // the parent, such as the interactive shell's ignored SIGTERM.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    scope_guard restore_mask{[&] { sigprocmask(SIG_SETMASK, &old, nullptr); }};
    pid_t pid = fork();
    if (pid < 0) {
        if (jp) free_job(jp);
        shell_error("cannot fork");
    }
    if (pid == 0) {
        ++subshell_level;
        drop_input_sources_for_child();
        forget_saved_redirections();
        clear_traps_in_child();
        bool controlled = job_control;
        job_control = false;
        if (mode != fork_mode::no_job_control && jp && (jp->flags & job_controlled) && was_top &&
            controlled) {
            // The first process leads the group under its own pid and later ones join it. Parent
            // and child both call setpgid, so the group is set whichever of them runs first.
            pid_t group = jp->process_count ? jp->processes[0].pid : getpid();
            setpgid(0, group);
            if (mode == fork_mode::foreground && tcsetpgrp(tty_descriptor, group) != 0)
                shell_error("cannot set tty process group (%s)", strerror(errno));
            signal(SIGTSTP, SIG_DFL);
            signal(SIGTTOU, SIG_DFL);
            signal_mode[SIGTSTP] = signal_mode_default;
            signal_mode[SIGTTOU] = signal_mode_default;
        } else if (mode == fork_mode::background) {
            ignore_for_good(SIGINT);
            ignore_for_good(SIGQUIT);
            // Without a group of its own, a background job must not compete for the shell's input,
            // so its first process reads /dev/null. Descriptor 0 was just closed, so open returns
            // it as the lowest free number; later processes of a pipeline keep theirs.
            if (jp && jp->process_count == 0) {
                close(0);
                if (open("/dev/null", O_RDONLY) != 0) shell_error("can't open %s", "/dev/null");
            }
        }
        if (was_top && option_on(opt_interactive)) {
            set_signal_action(SIGINT);
            set_signal_action(SIGQUIT);
            set_signal_action(SIGTERM);
        }
        if (tty_descriptor >= 0) {
            close(tty_descriptor);
            tty_descriptor = -1;
        }
        // Comes last because the group and the process count above are read from jp. The records
        // describe the parent's children, which this process cannot wait for.
        free_all_jobs();
        unattached_children = 0;
        return 0;
    }
    if (!jp) {
        int status;
        while (unattached_children > 0 && wait_one(&status, false) > 0) --unattached_children;
        ++unattached_children;
        return pid;
    }
    if (job_control && mode != fork_mode::no_job_control) {
        pid_t group = jp->process_count ? jp->processes[0].pid : pid;
        setpgid(pid, group);
    }
    if (mode == fork_mode::background) {
        last_background_pid = pid;
        move_behind_stopped(jp);
    }
    // A job made with a count of zero still has room for one process, in single.
    if (jp->process_count < jp->process_slots || jp->process_count == 0) {
        process_entry& entry = jp->processes[jp->process_count++];
        entry.pid = pid;
        entry.status = -1;
        // The command is heap text even when empty, since free_job frees it and the reports print
        // it.
        entry.command = job_control && tree ? command_text(tree) : heap_text_copy("");
    }
    return pid;
}

// Takes a status from any child, so waiting for one job also brings the others up to date.
// waited_for only decides whether a death by signal is written to stderr at once.
pid_t reap(bool blocking, job* waited_for) {
    int status;
    pid_t pid = wait_one(&status, blocking);
    if (pid <= 0) return pid;
    interrupts_off();
    job* found = nullptr;
    for (int i = 0; i < job_table_size && !found; ++i) {
        job& j = job_table[i];
        // Finished jobs are skipped, since the system may have given their pids to newer children.
        if (!(j.flags & job_in_use) || j.state == job_done) continue;
        for (int k = 0; k < j.process_count; ++k) {
            if (j.processes[k].pid != pid) continue;
            j.processes[k].status = status;
            found = &j;
        }
    }
    if (found) {
        uint8_t state = job_state_from_processes(found);
        if (state != job_running) {
            found->flags |= job_changed;
            // The old state is compared before it is overwritten below, so only a fresh stop makes
            // the job the current one.
            if (state == job_stopped && found->state != job_stopped) push_current(found);
        }
        found->state = state;
    } else if (!WIFSTOPPED(status) && unattached_children > 0) {
        --unattached_children;
    }
    interrupts_on();
    if (found && found == waited_for) {
        char text[64];
        if (status_text(text, status, true)) {
            interrupts_off();
            fputs(text, stderr);
            fputc('\n', stderr);
            fflush(stderr);
            interrupts_on();
        }
    }
    return pid;
}

// The buffer must hold 64 bytes. Exit status 3 gives "Done(3)" and 0 gives "Done". With
// signals_only, normal exits, stops, SIGINT and SIGPIPE give length 0, which reap takes as nothing
// to print.
int status_text(char* buffer, int status, bool signals_only) {
    buffer[0] = '\0';
    if (WIFSIGNALED(status) || WIFSTOPPED(status)) {
        int sig = WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status);
        if (signals_only && (sig == SIGINT || sig == SIGPIPE || WIFSTOPPED(status))) return 0;
        const char* text = strsignal(sig);
        return snprintf(buffer, 64, "%s%s", text ? text : "Unknown signal",
                        WIFSIGNALED(status) && WCOREDUMP(status) ? " (core dumped)" : "");
    }
    if (signals_only) return 0;
    int code = WEXITSTATUS(status);
    return code ? snprintf(buffer, 64, "Done(%d)", code) : snprintf(buffer, 64, "Done");
}

// The last process speaks for a pipeline, unless the job is stopped. A death by signal 2 gives 130
// and also sets job_interrupted, which wait_for_job tests right after this call.
int job_exit_status(job* jp) {
    if (jp->process_count == 0) return 0;
    int status = jp->state == job_stopped ? jp->stop_status
                                          : jp->processes[jp->process_count - 1].status;
    if (WIFSTOPPED(status)) return 128 + WSTOPSIG(status);
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGINT) jp->flags |= job_interrupted;
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int wait_for_job(job* jp) {
    // reap may collect children of other jobs, so the loop tests the job's state, not the pid. A
    // result of 0 or less ends it, as nothing more can be collected.
    while (jp->state == job_running)
        if (reap(true, jp) <= 0) break;
    int status = job_exit_status(jp);
    if ((jp->flags & job_controlled) && job_control) {
        give_terminal_to(getpgrp());
        // A stopped program (an editor, say) may have left the terminal in
        // its own modes; the shell reads its next command with its own.
        if (jp->state == job_stopped && terminal_modes_noted)
            tcsetattr(tty_descriptor, TCSADRAIN, &shell_terminal_modes);
        // The interrupt key signals only the terminal's foreground group, which was the job's, so
        // the shell sends itself the SIGINT it did not get.
        if (jp->flags & job_interrupted) kill(getpid(), SIGINT);
    }
    if (jp->state == job_done) free_job(jp);
    return status;
}

void show_job(FILE* stream, job* jp, int mode) {
    // This return leaves job_changed set and a finished job in the table, so printing only the
    // group does not use up the report.
    if (mode & show_group_only) {
        fprintf(stream, "%d\n", static_cast<int>(jp->processes[0].pid));
        return;
    }
    char text[160];
    // Job 1 gives "[1]" and three blanks, six characters; the mark goes to index 4, which makes
    // "[1] + ".
    int length = snprintf(text, sizeof text, "[%d]   ", job_number(jp));
    int indent = length;
    if (jp == current_job)
        text[length - 2] = '+';
    else if (current_job && jp == current_job->previous_job)
        text[length - 2] = '-';
    if (mode & show_every_pid)
        length += snprintf(text + length, sizeof text - length, "%d ",
                           static_cast<int>(jp->processes[0].pid));
    if (jp->state == job_running)
        length += snprintf(text + length, sizeof text - length, "Running");
    else if (jp->state == job_stopped)
        length += status_text(text + length, jp->stop_status, false);
    else
        length += status_text(text + length, jp->processes[jp->process_count - 1].status, false);
    int count = jp->process_count ? jp->process_count : 1;
    const char* first = jp->process_count ? jp->processes[0].command : "";
    // The command starts after 33 characters, or one blank after a longer text, since %*c prints
    // its character even at width 0.
    fprintf(stream, "%s%*c%s", text, 33 - length > 0 ? 33 - length : 0, ' ', first);
    for (int i = 1; i < count; ++i) {
        const process_entry& p = jp->processes[i];
        if (mode & show_every_pid) {
            int column = snprintf(text, sizeof text, "%*c%d ", indent, ' ',
                                  static_cast<int>(p.pid));
            fprintf(stream, " |\n%s%*c%s", text, 33 - column > 0 ? 33 - column : 0, ' ',
                    p.command);
        } else {
            fprintf(stream, " | %s", p.command);
        }
    }
    fputc('\n', stream);
    jp->flags &= ~job_changed;
    if (jp->state == job_done) free_job(jp);
}

void show_jobs(FILE* stream, int mode) {
    // Collects every child that has already changed state, without blocking, so that the list is
    // current.
    while (reap(false, nullptr) > 0) {
    }
    interrupts_off();
    for (job* jp = current_job; jp;) {
        // Read before show_job, which may free the record and take it out of the list.
        job* next = jp->previous_job;
        if (!(mode & show_changed_only) || (jp->flags & job_changed)) show_job(stream, jp, mode);
        jp = next;
    }
    fflush(stream);
    interrupts_on();
}

void note_terminal_modes() {
    if (job_control && tty_descriptor >= 0)
        terminal_modes_noted = tcgetattr(tty_descriptor, &shell_terminal_modes) == 0;
}

void set_job_control(bool on) {
    if (on == job_control || subshell_level != 0) return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR);
        // Stays negative when the fallback picks an inherited descriptor, so only one opened here
        // is closed after the copy.
        int opened = fd;
        if (fd < 0) {
            for (int candidate = 2; candidate >= 0; --candidate) {
                if (isatty(candidate)) {
                    fd = candidate;
                    break;
                }
            }
        }
        if (fd < 0) {
            option_flags[opt_monitor] = 0;
            return;
        }
        // The copy lies at 10 or above, clear of the low descriptors that scripts redirect, and
        // close-on-exec keeps it from the commands run.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        if (opened >= 0) close(opened);
        if (moved < 0) {
            option_flags[opt_monitor] = 0;
            return;
        }
        pid_t group;
        // A shell started in the background stops its whole group here and checks again once
        // continued, until that group holds the terminal.
        for (;;) {
            group = tcgetpgrp(moved);
            if (group < 0) {
                close(moved);
                option_flags[opt_monitor] = 0;
                return;
            }
            if (group == getpgrp()) break;
            killpg(0, SIGTTIN);
        }
        tty_descriptor = moved;
        initial_process_group = group;
        job_control = true;
        // These actions are set before the shell changes its group: tcsetpgrp from a group outside
        // the foreground raises SIGTTOU unless that is ignored or blocked.
        set_signal_action(SIGTSTP);
        set_signal_action(SIGTTOU);
        set_signal_action(SIGTTIN);
        setpgid(0, startup_pid);
        if (tcsetpgrp(tty_descriptor, startup_pid) != 0)
            shell_error("cannot set tty process group (%s)", strerror(errno));
    } else {
        // The terminal goes back while the shell's group still holds it; the shell then joins a
        // group that is already in the foreground.
        tcsetpgrp(tty_descriptor, initial_process_group);
        setpgid(0, initial_process_group);
        job_control = false;
        set_signal_action(SIGTSTP);
        set_signal_action(SIGTTOU);
        set_signal_action(SIGTTIN);
        close(tty_descriptor);
        tty_descriptor = -1;
    }
}

job* find_job(const char* text, bool need_job_control) {
    const char* name = text ? text : "";
    job* found = nullptr;
    if (!text || !text[0] || (text[0] == '%' && (!text[1] || ((text[1] == '%' || text[1] == '+') &&
                                                             !text[2])))) {
        found = current_job;
        if (!found) shell_error("No current job");
    } else if (text[0] == '%' && text[1] == '-' && !text[2]) {
        found = current_job ? current_job->previous_job : nullptr;
        if (!found) shell_error("No previous job");
    } else if (text[0] != '%') {
        shell_error("No such job: %s", name);
    } else if (text[1] >= '0' && text[1] <= '9') {
        char* end;
        // "%3" means the record at index 2, if it is in use. For a number too large strtol gives
        // LONG_MAX, which the range test refuses.
        long n = strtol(text + 1, &end, 10);
        if (*end || n < 1 || n > job_table_size || !(job_table[n - 1].flags & job_in_use))
            shell_error("No such job: %s", name);
        found = &job_table[n - 1];
    } else {
        bool anywhere = text[1] == '?';
        const char* wanted = text + (anywhere ? 2 : 1);
        size_t length = strlen(wanted);
        // Only the first process's command is compared. The search goes on after a match to refuse
        // a second: with "vi a" and "vi b", "%vi" is ambiguous and "%?b" finds the latter.
        for (job* jp = current_job; jp; jp = jp->previous_job) {
            const char* command = jp->process_count ? jp->processes[0].command : "";
            bool match = anywhere ? strstr(command, wanted) != nullptr
                                  : strncmp(command, wanted, length) == 0;
            if (!match) continue;
            if (found) shell_error("%s: ambiguous", name);
            found = jp;
        }
        if (!found) shell_error("No such job: %s", name);
    }
    if (need_job_control && !(found->flags & job_controlled))
        shell_error("job %s not created under job control", name);
    return found;
}

bool stopped_jobs_warning() {
    // A nonzero age lets a repeated request through. Each aging call takes 2 to 1 to 0, so after
    // two of them the warning is due again.
    if (stopped_warning_age || !any_job(job_stopped)) return false;
    err_string("You have stopped jobs.\n");
    stopped_warning_age = 2;
    return true;
}

void age_stopped_jobs_warning() {
    if (stopped_warning_age) --stopped_warning_age;
}

void free_all_jobs() {
    for (int i = 0; i < job_table_size; ++i)
        if (job_table[i].flags & job_in_use) free_job(&job_table[i]);
    free(job_table);
    job_table = nullptr;
    job_table_size = 0;
    current_job = nullptr;
}

int jobs_builtin(int, char**) {
    int mode = 0;
    // The last letter given decides the form.
    while (int letter = next_builtin_option("lp"))
        mode = letter == 'l' ? show_every_pid : show_group_only;
    char** operands = builtin_arguments;
    if (!*operands) {
        show_jobs(stdout, mode);
        return 0;
    }
    for (; *operands; ++operands) show_job(stdout, find_job(*operands, false), mode);
    return 0;
}

int fg_builtin(int, char** argv) {
    bool foreground = argv[0][0] == 'f';
    while (next_builtin_option("")) {
    }
    char** operands = builtin_arguments;
    // With no operand the loop runs once on a null text, which find_job takes as the current job;
    // its condition then stops before stepping further.
    char* none[] = {nullptr, nullptr};
    if (!*operands) operands = none;
    int status = 0;
    do {
        job* jp = find_job(*operands, true);
        if (!foreground) {
            move_behind_stopped(jp);
            out_format("[%d] ", job_number(jp));
        }
        write_command_texts(stdout, jp);
        fflush(stdout);
        if (jp->state != job_done) {
            interrupts_off();
            // Unless the state is job_running, wait_for_job would not wait. The terminal is handed
            // over before SIGCONT, or the job could read as a background one and be stopped again.
            jp->state = job_running;
            pid_t group = jp->processes[0].pid;
            if (foreground) give_terminal_to(group);
            killpg(group, SIGCONT);
            // A leftover stop status would make the next reap find the job stopped again; finished
            // processes keep theirs.
            for (int i = 0; i < jp->process_count; ++i)
                if (WIFSTOPPED(jp->processes[i].status)) jp->processes[i].status = -1;
            interrupts_on();
        }
        if (foreground) return wait_for_job(jp);
    } while (*operands && *++operands);
    return status;
}

int wait_builtin(int, char**) {
    signal_exceptions = 1;
    while (next_builtin_option("")) {
    }
    char** operands = builtin_arguments;
    if (!*operands) {
        while (any_job(job_running))
            if (reap(true, nullptr) <= 0) break;
        // The mark lets make_job take over these records when job control is off.
        for (int i = 0; i < job_table_size; ++i)
            if ((job_table[i].flags & job_in_use) && job_table[i].state == job_done)
                job_table[i].flags |= job_waited;
        return 0;
    }
    int status = 127;
    for (; *operands; ++operands) {
        job* jp = nullptr;
        if (**operands == '%') {
            jp = find_job(*operands, false);
        } else {
            pid_t pid = static_cast<pid_t>(parse_shell_number(*operands));
            for (int i = 0; i < job_table_size && !jp; ++i) {
                job& j = job_table[i];
                // A pipeline is known by its last process, whose pid is also the one fork_shell
                // leaves in last_background_pid.
                if ((j.flags & job_in_use) && j.process_count &&
                    j.processes[j.process_count - 1].pid == pid)
                    jp = &j;
            }
            if (!jp) continue;
        }
        while (jp->state == job_running)
            if (reap(true, jp) <= 0) break;
        jp->flags |= job_waited;
        status = job_exit_status(jp);
    }
    return status;
}

int kill_builtin(int argc, char** argv) {
    char** args = static_cast<char**>(stack_alloc((argc + 1) * sizeof(char*)));
    bool listing = argc > 1 && strcmp(argv[1], "-l") == 0;
    // The operands are changed in a copy of the argument array. After -l they are passed on as
    // they stand, even with a leading %.
    for (int i = 0; i < argc; ++i)
        args[i] = i > 0 && !listing && argv[i][0] == '%' ? kill_operand_for_job(argv[i]) : argv[i];
    args[argc] = nullptr;
    return run_applet_routine(kill_main, argc, args);
}
