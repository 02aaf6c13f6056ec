// halt, poweroff, reboot: ask init to end the system, or with -f ask the
// kernel directly.
#include <linux/reboot.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "procs/process_scan.h"

namespace {

constexpr char halt_option_string[] = "d:nf";
constexpr auto opt_delay = option_bit(halt_option_string, 'd');
constexpr auto opt_no_sync = option_bit(halt_option_string, 'n');
constexpr auto opt_force = option_bit(halt_option_string, 'f');

struct power_action {
    int signal;
    unsigned kernel_command;
};

const power_action actions[3] = {
    {SIGUSR1, LINUX_REBOOT_CMD_HALT},
    {SIGUSR2, LINUX_REBOOT_CMD_POWER_OFF},
    {SIGTERM, LINUX_REBOOT_CMD_RESTART},
};

bool owned_by_root(uint32_t pid) {
    char path[sizeof "/proc/4294967295"];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    return stat(path, &st) == 0 && st.st_uid == 0;
}

// An initial ramdisk's init runs as "linuxrc" and takes the signal in place
// of process 1; any user can name a process so, so only root's counts.
pid_t ramdisk_init() {
    uint32_t* pids = pids_by_name("linuxrc");
    pid_t found = 0;
    for (uint32_t* pid = pids; *pid && !found; ++pid)
        if (owned_by_root(*pid)) found = static_cast<pid_t>(*pid);
    free(pids);
    return found;
}

}  // namespace

int halt_main(int, char** argv) {
    const char* which = strchr("hpr", current_applet[0]);
    const power_action& action = actions[which ? which - "hpr" : 0];
    char* delay_text = nullptr;
    uint32_t options = parse_command_options(argv, halt_option_string, nullptr, &delay_text);
    if (options & opt_delay) sleep(parse_unsigned(delay_text));
    if (!(options & opt_no_sync)) sync();
    int result;
    if (options & opt_force) {
        result = reboot(static_cast<int>(action.kernel_command));
    } else {
        pid_t target = ramdisk_init();
        if (target > 0 && kill(target, action.signal) == 0) return 0;
        result = kill(1, action.signal);
    }
    if (result == 0) return 0;
    warn_message("no");
    return result & 0xff;
}
