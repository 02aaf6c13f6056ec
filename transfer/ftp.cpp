// ftpget / ftpput: one passive-mode FTP client under two names; the
// direction comes from -g, not from the name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "core/sockaddr.h"
#include "transfer/headcheck.h"
#include "transfer/resolve.h"
#include "transfer/textnum.h"
#include "transfer/transfer.h"

namespace {

const char anonymous_user[] = "anonymous";
const char anonymous_password[] = "kestrix@";
const char password_mask[] = "******";

struct ftp_login {
    const char* user;
    const char* password;
    socket_address* address;
};

bool ftp_verbose;
int control_is_ipv6;
FILE* control_in;
FILE* control_out;
char reply[512];

[[noreturn]] void ftp_unexpected(const char* command, int status = status_failure) {
    int shown = 0;
    while (reply[shown] >= 32 && reply[shown] <= 126) ++shown;
    fatal_status_message(status, "unexpected server response%s%s: %.*s", command ? " to " : "",
                         command ? command : "", shown, reply);
}

// The next reply line into `reply` (its first 509 bytes; the rest of a
// longer line is dropped), cut at its line end.  Read by length: a NUL in
// the line would hide its end from the string routines, so a line that
// holds one is a malformed reply at once.
void read_reply_line(const char* command) {
    size_t length = 0;
    int c;
    errno = 0;
    while ((c = getc(control_in)) != EOF) {
        if (length < 509) reply[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (length == 0) fatal_errno("fgets");
    if (memchr(reply, '\0', length)) {
        reply[length] = '\0';
        ftp_unexpected(command);
    }
    reply[length] = '\0';
    char* end = strstr(reply, "\r\n");
    if (!end) end = strchr(reply, '\n');
    if (end) *end = '\0';
}

// Sends the command (none: only reads) and returns the code of the next
// final reply line; the line stays in `reply`.
int ftp_command(const char* command, const char* argument) {
    if (ftp_verbose && command) {
        // The password never reaches the trace.
        const char* shown = strcmp(command, "PASS") == 0 ? password_mask : argument;
        if (shown) warn_message("cmd %s %s", command, shown);
        else warn_message("cmd %s", command);
    }
    watchdog_scope answer_wait(watchdog_command_seconds);
    if (command) {
        if (argument) fprintf(control_out, "%s %s\r\n", command, argument);
        else fprintf(control_out, "%s\r\n", command);
        fflush(control_out);
    }
    for (;;) {
        read_reply_line(command);
        if (reply[0] < '0' || reply[0] > '9' || strlen(reply) < 4 || reply[3] != ' ') continue;
        char code[4] = {reply[0], reply[1], reply[2], '\0'};
        return static_cast<int>(parse_decimal_range(code, 0, 999));
    }
}

// The number between two positions of the reply, within 0..max.
unsigned reply_number(const char* from, const char* to, unsigned max) {
    char text[16];
    size_t n = to - from;
    if (n >= sizeof text) n = sizeof text - 1;
    memcpy(text, from, n);
    text[n] = '\0';
    return parse_decimal_range(text, 0, max);
}

int ftp_open_data(ftp_login* login) {
    unsigned port;
    if (control_is_ipv6) {
        if (ftp_command("EPSV", nullptr) != 229) ftp_unexpected("EPSV");
        char* last = strrchr(reply, '|');
        char* before = last;
        if (last)
            for (before = last - 1; before >= reply && *before != '|'; --before) {
            }
        if (!last || before < reply) ftp_unexpected("EPSV");
        port = reply_number(before + 1, last, 65535);
    } else {
        if (ftp_command("PASV", nullptr) != 227) ftp_unexpected("PASV");
        char* close = strrchr(reply, ')');
        if (close) *close = '\0';
        char* low = strrchr(reply, ',');
        if (!low) ftp_unexpected("PASV");
        *low = '\0';
        char* high = strrchr(reply, ',');
        if (!high) ftp_unexpected("PASV");
        port = reply_number(high + 1, low, 255) * 256 + reply_number(low + 1, low + 1 + strlen(low + 1), 255);
    }
    // The data connection goes to the control connection's server, whatever
    // address the reply names.
    set_address_port(login->address, port);
    return open_stream_connection(login->address, bind_address);
}

// The transfer is complete by now: the reply to QUIT is read but neither
// checked nor needed (a server may simply close).
void send_quit() {
    if (ftp_verbose) warn_message("cmd %s", "QUIT");
    watchdog_scope answer_wait(watchdog_command_seconds);
    fprintf(control_out, "QUIT\r\n");
    fflush(control_out);
    if (!fgets(reply, 510, control_in)) reply[0] = '\0';
}

bool unlock_local_file(int fd) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) return true;
    printf("unlock file error!\n");
    return false;
}

// Closes the file and the data connection; unless the transfer's end was
// already confirmed, its final reply must be 225 or 226.  Then QUIT.
int finish_download(int file, int data, bool confirmed) {
    close(file);
    close(data);
    if (!confirmed) {
        int code = ftp_command(nullptr, nullptr);
        if (code != 225 && code != 226) ftp_unexpected(nullptr);
    }
    send_quit();
    return 0;
}

// Takes the write lock on the local file; false when another holds it or
// it cannot be set (after the message).
int lock_local_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lock) < 0 || lock.l_type != F_UNLCK) return status_refused;
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        printf("lock file error!\n");
        return status_refused;
    }
    return 0;
}

// Copies exactly `count` bytes; fewer is a failure.
int64_t copy_count(int data, int file, int64_t count, copy_hook hook) {
    if (count == 0) return 0;
    int64_t got = transfer_copy(data, file, count, hook);
    if (got >= 0 && got != count) {
        warn_message("read error");
        return -1;
    }
    return got;
}

int ftp_download(ftp_login* login, const char* local, const char* remote, const char* check) {
    int data = ftp_open_data(login);
    if (ftp_command("SIZE", remote) != 213) return status_refused;
    int64_t size;
    if (!parse_decimal_text(reply + 4, &size)) ftp_unexpected("SIZE");

    int64_t start = 0;
    if (transfer_start) parse_decimal_text(transfer_start, &start);
    int64_t count = size;
    if (range_end >= 0) {
        int64_t length = size - start;
        if (transfer_length) length = transfer_start ? range_end - start + 1 : range_end;
        // The range must lie within the file.
        int64_t first = transfer_start ? start : size - length;
        if (first < 0 || first > size || length > size - first)
            ftp_unexpected("SIZE", status_refused);
        char position[24];
        snprintf(position, sizeof position, "%lld", static_cast<long long>(first));
        if (ftp_command("REST", position) != 350) ftp_unexpected("REST");
        count = length;
    }
    if (max_transfer_size > 0 && max_transfer_size < count)
        fatal_status_message(status_refused, "File too big\n");
    if (ftp_command("RETR", remote) >= 151) ftp_unexpected("RETR", status_refused);

    // Truncated only under the lock: a client that loses the lock must not
    // empty the winner's file.
    int file;
    {
        failure_status_scope unwritable(status_refused);
        file = checked_open(local, O_WRONLY | O_CREAT);
    }
    if (int refused = lock_local_file(file)) return refused;
    if (ftruncate(file, 0) < 0) fatal_errno("can't truncate '%s'", local);

    if (range_end < 0) {
        if (check) set_image_check(check);
        int64_t copied = copy_count(data, file, count, check ? image_head_check : nullptr);
        if (check) remove_image_head_file();
        if (!unlock_local_file(file)) return status_refused;
        if (copied < 0) return status_failure;
        return finish_download(file, data, false);
    }
    if (copy_count(data, file, count, nullptr) < 0) return status_failure;
    if (ftp_command("ABOR", nullptr) == 226) {
        if (!unlock_local_file(file)) return status_refused;
        return finish_download(file, data, true);
    }
    return finish_download(file, data, false);
}

int ftp_upload(ftp_login* login, const char* local, const char* remote) {
    int data = ftp_open_data(login);
    int file = 0;
    if (strcmp(local, "-") != 0) {
        {
            failure_status_scope unreadable(status_refused);
            file = checked_open(local, O_RDONLY);
        }
        struct stat st;
        if (fstat(file, &st) == 0) {
            char size[24];
            snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(st.st_size));
            ftp_command("ALLO", size);
        }
    }
    int code = ftp_command("STOR", remote);
    if (code != 125 && code != 150) {
        if (file) close(file);
        ftp_unexpected("STOR", status_refused);
    }
    if (transfer_copy(file, data, 0, nullptr) < 0) fail_exit_status(status_failure);
    close(data);
    if (ftp_command(nullptr, nullptr) != 226) ftp_unexpected("close");
    send_quit();
    return 0;
}

// Without a name in the remote path the local file's name is sent instead.
bool remote_name_from_local(const char* remote) {
    return !remote || !*remote || remote[strlen(remote) - 1] == '/';
}

constexpr char ftp_option_string[] = "gsvu:p:r:l:P:B:A:b:e:m:C:";
constexpr auto opt_g = option_bit(ftp_option_string, 'g');
constexpr auto opt_v = option_bit(ftp_option_string, 'v');

}  // namespace

int ftp_main(int, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    disarm_watchdog();
    exit_code_on_failure = status_failure;   // where no other status is stated
    char *user = nullptr, *password = nullptr, *remote = nullptr, *local = nullptr;
    char *port_text = nullptr, *bind_text = nullptr, *resolved = nullptr, *start = nullptr;
    char *length = nullptr, *max_size = nullptr, *check = nullptr;
    uint32_t mask = parse_command_options(argv, ftp_option_string, "=1", &user, &password,
                                          &remote, &local, &port_text, &bind_text, &resolved,
                                          &start, &length, &max_size, &check);
    parse_transfer_options(start, length, max_size);
    if (!local) print_usage_and_fail();
    // A line break would smuggle commands of its own onto the control connection.
    if (has_line_break(user) || has_line_break(password) || has_line_break(remote) ||
        (remote_name_from_local(remote) && has_line_break(path_last_component(local))))
        print_usage_and_fail();
    ftp_verbose = mask & opt_v;
    bind_address = bind_text;
    ftp_login login{user ? user : anonymous_user, password ? password : anonymous_password, nullptr};

    const char* lookup = resolved ? resolved : argv[optind];
    char numeric[64];
    if (!resolve_host_text(lookup, numeric, &control_is_ipv6)) {
        printf("Please check your FTP URL! \n");
        fflush(stdout);
        return status_resolve;
    }
    printf("The IP is [%s]\n", numeric);
    // The tick starts after the lookup, whose waits it would keep restarting.
    start_transfer_watchdog();
    login.address = resolve_host(numeric, ntohs(port_from_text(port_text, "tcp", 21)));
    if (ftp_verbose) {
        char* shown = address_numeric_host_port(login.address);
        printf("Connecting to %s (%s)\n", argv[optind], shown ? shown : numeric);
        free(shown);
    }

    char* path = remote ? remote : const_cast<char*>("");
    while (*path == '/') ++path;

    int fd;
    {
        failure_status_scope connecting(status_connect);
        fd = open_stream_connection(login.address, bind_address);
    }
    // The connection stands: running out of descriptors or memory for the
    // streams is a local failure, not a connection failure.
    int reading = dup(fd);
    if (reading < 0) fatal_errno(nullptr);
    control_out = fdopen(fd, "w");
    control_in = control_out ? fdopen(reading, "r") : nullptr;
    if (!control_out || !control_in) fatal_errno(nullptr);

    if (ftp_command(nullptr, nullptr) != 220) ftp_unexpected(nullptr);
    int code = ftp_command("USER", login.user);
    if (code == 331) {
        if (ftp_command("PASS", login.password) != 230) ftp_unexpected("PASS", status_auth);
    } else if (code != 230) {
        ftp_unexpected("USER");
    }
    if (ftp_command("opts utf8 on", nullptr) != 200)
        printf("\nWarning ftpclient: the server don't support utf8.\n");
    if (ftp_command("TYPE I", nullptr) != 200) ftp_unexpected("TYPE I");

    const char* name = path;
    if (char* slash = strrchr(path, '/')) {
        *slash = '\0';
        if (*path && ftp_command("CWD", path) != 250) ftp_unexpected("CWD");
        name = slash + 1;
    }
    if (!*name) name = path_last_component(local);

    int status = mask & opt_g ? ftp_download(&login, local, name, check)
                              : ftp_upload(&login, local, name);
    free(login.address);
    return status;
}
