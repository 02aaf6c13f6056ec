#pragma once
// Jobs: every child of the shell is forked here and belongs to a job (here-
// document writers excepted).  The job table, waiting, job reports, job
// control on a terminal and the builtins jobs, fg, bg, wait and kill.
#include <sys/types.h>
#include <cstdint>
#include <cstdio>

struct node;

struct process_entry {
    pid_t pid;
    int status;          // -1 while running, else the wait status
    char* command;       // heap text; empty unless job control was on at fork
};

enum : uint8_t { job_running = 0, job_stopped = 1, job_done = 2 };
enum : uint8_t {
    job_changed = 0x08,       // state changed since last reported
    job_in_use = 0x10,
    job_waited = 0x20,
    job_controlled = 0x40,    // created under job control
    job_interrupted = 0x80,   // a process ended by SIGINT
};

struct job {
    process_entry single;     // used when the job has one process
    process_entry* processes;
    int stop_status;          // wait status of the process that stopped
    uint16_t process_count;   // processes forked so far
    uint16_t process_slots;
    uint8_t state;
    uint8_t flags;
    job* previous_job;        // the current-job list, most relevant first
};

enum class fork_mode { foreground = 0, background = 1, no_job_control = 2 };

extern bool job_control;
extern int tty_descriptor;
extern pid_t last_background_pid;     // the parameter "!", 0 until one ran
extern int unattached_children;

// Start-up of the job and command side: the child-event handler the waits
// sleep on, the monitor hook, and the command table's start.
void init_jobs();
job* make_job(const node* tree, int process_count);
// Flushes all output, forks; 0 in the child, the pid in the parent.
pid_t fork_shell(job* jp, const node* tree, fork_mode mode);
int wait_for_job(job* jp);
// One wait for any child: the pid, or 0 or less when none was reaped.
pid_t reap(bool blocking, job* waited_for);
int job_exit_status(job* jp);
// The report of a wait status into buffer; returns its length.
int status_text(char* buffer, int status, bool signals_only);

enum : int { show_group_only = 1, show_every_pid = 4, show_changed_only = 8 };
void show_job(FILE* stream, job* jp, int mode);
void show_jobs(FILE* stream, int mode);
void set_job_control(bool on);
// The terminal's modes as the shell reads commands with them, noted after
// each interactive line: a job that stops is not left to keep its own.
void note_terminal_modes();
job* find_job(const char* text, bool need_job_control);
// The text of a tree for job listings (heap).
char* command_text(const node* tree);

// "You have stopped jobs." once when there are stopped jobs and the warning
// was not just given; true when it was written now.
bool stopped_jobs_warning();
// Called for every command run: the warning stays valid one command more.
void age_stopped_jobs_warning();
// In a forked child, and at exit: every job record is released.
void free_all_jobs();

int jobs_builtin(int argc, char** argv);
int fg_builtin(int argc, char** argv);     // also bg
int wait_builtin(int argc, char** argv);
int kill_builtin(int argc, char** argv);
