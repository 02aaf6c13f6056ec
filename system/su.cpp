// su: runs a shell (or a command) as another user, root by default, after
// that user's password when the caller is not root.
#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "system/identity.h"

namespace {

constexpr char su_option_string[] = "mplc:s:";
constexpr auto opt_m = option_bit(su_option_string, 'm');
constexpr auto opt_p = option_bit(su_option_string, 'p');
constexpr auto opt_l = option_bit(su_option_string, 'l');
constexpr auto opt_c = option_bit(su_option_string, 'c');
constexpr auto opt_s = option_bit(su_option_string, 's');

}  // namespace

int su_main(int, char** argv) {
    uid_t caller = getuid();
    char* command = nullptr;
    char* shell_option = nullptr;
    uint32_t opts = parse_command_options(argv, su_option_string, nullptr, &command, &shell_option);
    char** operands = argv + optind;
    bool login = opts & opt_l;
    if (*operands && strcmp(*operands, "-") == 0) {
        login = true;
        ++operands;
    }
    const char* user = "root";
    if (*operands) user = *operands++;
    struct passwd* found = getpwnam(user);
    if (!found) fatal_message("unknown id: %s", user);
    // A copy of its own: later look-ups may reuse the library's record.
    struct passwd entry = *found;
    entry.pw_name = checked_strdup(found->pw_name);
    entry.pw_passwd = checked_strdup(found->pw_passwd);
    entry.pw_dir = checked_strdup(found->pw_dir);
    bool no_shell = !found->pw_shell || !found->pw_shell[0];
    entry.pw_shell = checked_strdup(no_shell ? "/bin/sh" : found->pw_shell);
    if (caller != 0 && !check_password(&entry)) fatal_message("incorrect password");
    bool preserve = opts & (opt_m | opt_p);
    const char* shell = entry.pw_shell;
    // Another shell than the user's own only for root, or for a user whose
    // own shell is a listed one (not a restricted one).
    bool may_choose = caller == 0 || shell_is_listed(entry.pw_shell);
    if (may_choose) {
        if (opts & opt_s)
            shell = shell_option;
        else if (preserve && getenv("SHELL"))
            shell = getenv("SHELL");
    }
    char* kept_shell = checked_strdup(shell);
    change_identity(&entry);
    setup_user_environment(kept_shell, login, !preserve, &entry);
    run_user_shell(kept_shell, login, opts & opt_c ? command : nullptr, operands);
}
