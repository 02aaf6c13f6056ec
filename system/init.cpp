// init: process 1.  Runs the table's commands, keeps the respawn and
// askfirst entries alive, and carries out reload, re-exec and the final
// halt, power-off or reboot.  Signal handlers only record what arrived; the
// main loop acts on it, so no handler ever touches the table or the log.
#include <fcntl.h>
#include <linux/reboot.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/applets.h"
#include "core/clock.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/process.h"
#include "system/inittab.h"

namespace {

constexpr int fatal_delay_as_process_1 = 2592000;   // 30 days
constexpr const char askfirst_prompt[] = "\nPlease press Enter to activate this console. ";

const int handled_signals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM,
                               SIGINT, SIGCONT, SIGTSTP, SIGCHLD};

// What the handlers record; signal numbers are below 32 on every target.
volatile sig_atomic_t arrived[32];
int wake_pipe[2] = {-1, -1};
bool start_up_done;
bool shutting_down;

void record_signal(int signo) {
    int saved = errno;
    arrived[signo] = 1;
    if (wake_pipe[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(wake_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

bool take_signal(int signo) {
    if (!arrived[signo]) return false;
    arrived[signo] = 0;
    return true;
}

void drain_wake_pipe() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = record_signal;
    sigfillset(&sa.sa_mask);
    for (int signo : handled_signals) sigaction(signo, &sa, nullptr);
}

void shutdown_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int signo : {SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGCONT,
                      SIGSTOP, SIGTSTP})
        sigaddset(set, signo);
}

void sleep_seconds(unsigned seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void sleep_forever() {
    for (;;) sleep_seconds(1);
}

// Process 1 never makes the call itself: the kernel would take its exit
// for a crash.
void reboot_via_child(unsigned command) {
    pid_t pid = vfork();
    if (pid == 0) {
        reboot(static_cast<int>(command));
        _exit(0);
    }
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

void console_modes(int fd) {
    struct termios tty;
    if (tcgetattr(fd, &tty) != 0) return;
    tty.c_cc[VINTR] = 3;
    tty.c_cc[VQUIT] = 28;
    tty.c_cc[VERASE] = 127;
    tty.c_cc[VKILL] = 21;
    tty.c_cc[VEOF] = 4;
    tty.c_cc[VSTART] = 17;
    tty.c_cc[VSTOP] = 19;
    tty.c_cc[VSUSP] = 26;
    tty.c_line = 0;
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(fd, TCSANOW, &tty);
}

[[noreturn]] void final_power_action(int signo);

// The entry's terminal becomes standard input, output and error.
void attach_terminal(const char* terminal, bool in_child) {
    if (*terminal) {
        int fd = open_with_retry(terminal, O_RDWR);
        if (fd < 0) {
            init_log(log_to_both, "Can't open %s: %s", terminal, strerror(errno));
            if (in_child) _exit(1);
            final_power_action(SIGUSR1);
        }
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    console_modes(0);
}

void wait_for_key_press() {
    write_all(1, askfirst_prompt, sizeof askfirst_prompt - 1);
    char byte;
    while (read(0, &byte, 1) == 1 && byte != '\n') {
    }
}

[[noreturn]] void run_entry_in_child(const inittab_entry* entry) {
    for (int signo : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT, SIGSTOP,
                      SIGTSTP, SIGCHLD})
        signal(signo, SIG_DFL);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    fatal_delay_seconds = 0;   // only process 1 itself must never exit
    setsid();
    attach_terminal(entry->terminal, true);
    char** argv = command_vector(entry->command);
    if (!argv[0]) _exit(0);
    if (entry->action == action_askfirst) wait_for_key_press();
    const char* program = argv[0][0] == '-' ? argv[0] + 1 : argv[0];
    init_log(log_to_device, "starting pid %d, tty '%s': '%s'", static_cast<int>(getpid()),
             entry->terminal, program);
    exec_applet_or_program(program, argv);
    init_log(log_to_both, "Cannot run '%s': %s", program, strerror(errno));
    _exit(255);
}

pid_t start_entry_process(const inittab_entry* entry) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &previous);
    pid_t pid = fork();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        init_log(log_to_both, "Can't fork");
        return pid;
    }
    if (pid == 0) run_entry_in_child(entry);
    return pid;
}

void handle_final_signals();
void wait_for_wake(int timeout_ms);

// Waits for an entry's child.  The wake pipe, not an interrupted wait, says
// that a signal came: one that came before the wait began (while init was
// forking, or writing to a slow console) is not held until the child ends.
void wait_for_entry(pid_t pid) {
    if (pid <= 0) return;
    for (;;) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        wait_for_wake(-1);
        drain_wake_pipe();
        handle_final_signals();
    }
}

void run_entries_of_kind(uint8_t kind) {
    for (inittab_entry *entry = inittab_list, *next; entry; entry = next) {
        next = entry->next;
        if (entry->action != kind) continue;
        switch (kind) {
        case action_respawn:
        case action_askfirst:
            if (entry->pid == 0) entry->pid = start_entry_process(entry);
            break;
        case action_once:
            start_entry_process(entry);
            remove_inittab_entry(entry);
            break;
        default:
            wait_for_entry(start_entry_process(entry));
            remove_inittab_entry(entry);
            break;
        }
    }
}

void shutdown_sequence() {
    shutting_down = true;
    run_entries_of_kind(action_shutdown);
    sigset_t set;
    shutdown_signal_set(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    init_log(log_to_both, "The system is going down NOW!");
    reboot_via_child(LINUX_REBOOT_CMD_CAD_ON);
    const struct {
        const char* name;
        int signo;
    } rounds[] = {{"TERM", SIGTERM}, {"KILL", SIGKILL}};
    for (const auto& round : rounds) {
        init_log(log_to_both, "Sending SIG%s to all processes", round.name);
        kill(-1, round.signo);
        sync();
        sleep_seconds(1);
    }
}

void final_power_action(int signo) {
    shutdown_sequence();
    const char* name = "halt";
    unsigned command = LINUX_REBOOT_CMD_HALT;
    if (signo == SIGTERM) {
        name = "reboot";
        command = LINUX_REBOOT_CMD_RESTART;
    } else if (signo == SIGUSR2) {
        name = "poweroff";
        command = LINUX_REBOOT_CMD_POWER_OFF;
    }
    init_log(log_to_both, "Requesting system %s", name);
    sleep_seconds(2);
    reboot_via_child(command);
    sleep_forever();
}

// Replaces process 1 by the command of the first restart entry.
void restart_init() {
    inittab_entry* entry = inittab_list;
    while (entry && entry->action != action_restart) entry = entry->next;
    if (!entry) return;
    char command[sizeof entry->command];
    char terminal[sizeof entry->terminal];
    strcpy(command, entry->command);
    strcpy(terminal, entry->terminal);
    shutdown_sequence();
    sigset_t set;
    shutdown_signal_set(&set);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    attach_terminal(terminal, false);
    char* argv[] = {command, nullptr};
    if (lookup_applet(command) >= 0) execv("/bin/kestrix", argv);
    else execvp(command, argv);
    init_log(log_to_both, "Cannot run '%s': %s", command, strerror(errno));
    sleep_seconds(2);
    reboot_via_child(LINUX_REBOOT_CMD_HALT);
    sleep_forever();
}

// The signals whose action may start while entries are being waited for:
// none of them returns to its caller once it has changed the table.
void handle_final_signals() {
    if (shutting_down) return;
    if (take_signal(SIGQUIT)) restart_init();
    if (!start_up_done && take_signal(SIGHUP)) restart_init();
    for (int signo : {SIGUSR1, SIGUSR2, SIGTERM})
        if (take_signal(signo)) final_power_action(signo);
}

void reload_inittab() {
    init_log(log_to_device, "reloading /etc/inittab");
    for (inittab_entry* e = inittab_list; e; e = e->next) {
        e->action = action_once;
        if (e->pid < 0) e->pid = 0;   // a failed fork is retried after a reload
    }
    read_inittab("/etc/inittab");
    for (inittab_entry *e = inittab_list, *next; e; e = next) {
        next = e->next;
        if ((e->action & (action_sysinit | action_wait | action_once)) && e->pid == 0)
            remove_inittab_entry(e);
    }
    run_entries_of_kind(action_respawn);
}

// Waits for the wake pipe at most timeout_ms (-1: without limit).
void wait_for_wake(int timeout_ms) {
    struct pollfd p = {wake_pipe[0], POLLIN, 0};
    poll(&p, 1, timeout_ms);
}

// The requests init carries out even while it is stopped.
void handle_requests() {
    handle_final_signals();
    if (take_signal(SIGINT)) run_entries_of_kind(action_ctrlaltdel);
    if (start_up_done && take_signal(SIGHUP)) reload_inittab();
}

// SIGTSTP holds the respawn loop until SIGCONT; halt, power-off, reboot,
// re-exec, Ctrl-Alt-Del and reload are not held with it.
void stop_until_continued() {
    arrived[SIGCONT] = 0;
    while (!take_signal(SIGCONT)) {
        wait_for_wake(-1);
        drain_wake_pipe();
        arrived[SIGTSTP] = 0;
        handle_requests();
    }
}

void handle_signals() {
    drain_wake_pipe();
    handle_requests();
    if (take_signal(SIGTSTP)) stop_until_continued();
    arrived[SIGCONT] = 0;
    arrived[SIGCHLD] = 0;
}

// The pause between two respawn rounds: a command that exits at once is
// restarted about once a second, never faster.  Steps of the wall clock (a
// time server setting it, say) must not stretch or cut it.
void respawn_pause() {
    int64_t end = monotonic_time_us() + 1000000;
    for (;;) {
        int64_t left = end - monotonic_time_us();
        if (left <= 0) return;
        wait_for_wake(static_cast<int>((left + 999) / 1000));
        handle_signals();
    }
}

void note_exit(pid_t pid) {
    for (inittab_entry* e = inittab_list; e; e = e->next) {
        if (e->pid != pid) continue;
        e->pid = 0;
        init_log(log_to_device, "process '%s' (pid %d) exited. Scheduling it for restart.",
                 e->command, static_cast<int>(pid));
    }
}

void reap_children() {
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            note_exit(pid);
            while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) note_exit(pid);
            return;
        }
        if (pid < 0 && errno != EINTR) return;   // no children at all
        wait_for_wake(-1);
        handle_signals();
    }
}

void set_up_console() {
    const char* console = getenv("CONSOLE");
    if (!console) console = getenv("console");
    if (console) {
        // Opened without blocking (a serial line without carrier would
        // hang here), then used blocking: an askfirst prompt must wait.
        int fd = open(console, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            for (int n = fd; n >= 3; --n) close(n);
        }
    }
    struct serial_struct serial;
    const char* term = getenv("TERM");
    if (ioctl(0, TIOCGSERIAL, &serial) == 0) {
        if (!term || strcmp(term, "linux") == 0) putenv(const_cast<char*>("TERM=vt102"));
        log_device = nullptr;
    } else if (!term) {
        putenv(const_cast<char*>("TERM=linux"));
    }
    console_modes(0);
}

void hide_arguments(char** argv) {
    size_t length = strlen(argv[0]);
    strncpy(argv[0], "init", length);
    for (char** arg = argv + 1; *arg; ++arg) memset(*arg, 0, strlen(*arg));
}

}  // namespace

int init_main(int argc, char** argv) {
    bool process_1 = getpid() == 1;
    if (process_1) fatal_delay_seconds = fatal_delay_as_process_1;
    if (argc > 1 && strcmp(argv[1], "-q") == 0) return kill(1, SIGHUP) == 0 ? 0 : 255;
    if (!process_1 && !strstr(current_applet, "linuxrc")) print_usage_and_fail();

    install_handlers();
    reboot_via_child(LINUX_REBOOT_CMD_CAD_OFF);
    set_up_console();
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fatal_errno("pipe");
    record_signal(SIGCHLD);   // look at anything that arrived before the pipe existed
    if (chdir("/") != 0) warn_errno("chdir(/)");
    setsid();
    for (const char* entry : {"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", "SHELL=/bin/sh",
                              "USER=root"})
        putenv(const_cast<char*>(entry));
    if (argc > 1) setenv("RUNLEVEL", argv[1], 1);
    init_log(log_to_both, "init started: %s", banner);

    const char* level = argc > 1 ? argv[1] : "";
    if (strcmp(level, "single") == 0 || strcmp(level, "-s") == 0 || strcmp(level, "1") == 0)
        add_inittab_entry(action_respawn, "-/bin/sh", "");
    else
        read_inittab("/etc/inittab");
    hide_arguments(argv);

    run_entries_of_kind(action_sysinit);
    run_entries_of_kind(action_wait);
    run_entries_of_kind(action_once);
    handle_final_signals();   // a hangup during start-up still means re-exec
    start_up_done = true;

    for (;;) {
        run_entries_of_kind(action_respawn);
        run_entries_of_kind(action_askfirst);
        respawn_pause();
        reap_children();
    }
}
