// Starting programs and applets, and waiting for them.
#include "core/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "core/applets.h"
#include "core/io.h"

void exec_applet_or_program(const char* name, char** argv) {
    if (lookup_applet(name) >= 0)
        execv("/bin/kestrix", argv);
    else
        execvp(name, argv);
}

pid_t spawn_program(char** argv, spawn_streams streams) {
    // The child reports a failed exec through a pipe that the exec closes:
    // this works whether vfork shares our memory or (under emulators) copies it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t pid = vfork();
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (streams.output >= 0 && streams.output != 1) dup2(streams.output, 1);
        if (streams.input >= 0 && streams.input != 0) dup2(streams.input, 0);
        exec_applet_or_program(argv[0], argv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(111);
    }
    close(report[1]);
    int err = 0;
    ssize_t got = read_all(report[0], &err, sizeof err);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        waitpid(pid, nullptr, 0);
        errno = err;
        return -1;
    }
    return pid;
}

int wait_for_exit_code(pid_t pid) {
    if (pid <= 0) return -1;
    int status;
    pid_t rc;
    do rc = waitpid(pid, &status, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return 0;
}
