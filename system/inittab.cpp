// init's table: parsing "/etc/inittab", the built-in table, the log.
#include "system/inittab.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"

// Builds and holds init's command table and writes its log. read_inittab fills inittab_list,
// either from the file through parse_inittab and parse_line or from add_default_table, and both
// ways end in add_inittab_entry, which keeps the list in the order entries were first added. Lines
// that fail to parse are reported through init_log, which opens the log device when first used and
// keeps it in log_descriptor. command_vector later turns an entry's command text into arguments
// for exec.
inittab_entry* inittab_list;
const char* log_device = "/dev/tty5";
int log_descriptor = -1;

int open_with_retry(const char* path, int flags) {
    int fd = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Without O_NONBLOCK, opening a serial line can hang until a carrier appears. The mode
        // 0600 matters only if flags ask for the file to be created.
        fd = open(path, flags | O_NONBLOCK, 0600);
        if (fd >= 0) break;
    }
    // F_SETFL replaces the status flags as a whole and ignores the access mode, so passing the
    // caller's flags takes O_NONBLOCK off again.
    if (fd >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
    return fd;
}

namespace {

struct action_keyword {
    const char* word;
    uint8_t action;
};

const action_keyword action_keywords[] = {
    {"sysinit", action_sysinit}, {"respawn", action_respawn},
    {"askfirst", action_askfirst}, {"wait", action_wait},
    {"once", action_once}, {"ctrlaltdel", action_ctrlaltdel},
    {"shutdown", action_shutdown}, {"restart", action_restart},
};

constexpr size_t max_message = 125;

void add_default_table() {
    // The list keeps this order. The askfirst entries share one command but differ in terminal, so
    // add_inittab_entry does not merge them.
    add_inittab_entry(action_ctrlaltdel, "reboot", "");
    add_inittab_entry(action_shutdown, "umount -a -r", "");
    add_inittab_entry(action_restart, "init", "");
    add_inittab_entry(action_askfirst, "-/bin/sh", "");
    add_inittab_entry(action_askfirst, "-/bin/sh", "/dev/tty2");
    add_inittab_entry(action_askfirst, "-/bin/sh", "/dev/tty3");
    add_inittab_entry(action_askfirst, "-/bin/sh", "/dev/tty4");
    add_inittab_entry(action_sysinit, "/etc/init.d/rcS", "");
}

// One line: "id:runlevels:action:command".  False when it does not parse.
bool parse_line(char* line) {
    // The line is cut in place at its first three colons, so a command may itself hold colons.
    // "tty2::askfirst:-/bin/sh" gives the id "tty2", empty runlevels, the word "askfirst" and the
    // command "-/bin/sh". The runlevels are not used.
    char* id = line;
    char* levels = strchr(id, ':');
    // A colon that ends the text means that the next field is missing, which fails here and at the
    // two cuts below.
    if (!levels || !levels[1]) return false;
    *levels++ = '\0';
    char* action_word = strchr(levels, ':');
    if (!action_word || !action_word[1]) return false;
    *action_word++ = '\0';
    char* command = strchr(action_word, ':');
    if (!command || !command[1]) return false;
    *command++ = '\0';
    const action_keyword* found = nullptr;
    for (const action_keyword& k : action_keywords)
        if (strcmp(action_word, k.word) == 0) found = &k;
    if (!found) return false;
    char terminal[sizeof inittab_entry::terminal] = "";
    if (*id) {
        // "tty2" and "/dev/tty2" name the same terminal. "/dev/" takes 5 bytes, the id at most 26
        // and the NUL 1, just the 32 of the field.
        if (strncmp(id, "/dev/", 5) == 0) id += 5;
        snprintf(terminal, sizeof terminal, "/dev/%.26s", id);
    }
    add_inittab_entry(found->action, command, terminal);
    return true;
}

// True when the line in buffer (as fgets left it) went on past the buffer;
// the rest of it is read and dropped, so that it is neither taken for a
// line of its own nor its cut command run.
bool overlong_line(const char* buffer, FILE* stream) {
    if (strchr(buffer, '\n')) return false;
    int c = getc(stream);
    // A line of exactly 255 characters fills the buffer and is still whole; its newline is
    // consumed here. End of file means a last line without a newline.
    if (c == EOF || c == '\n') return false;
    while (c != EOF && c != '\n') c = getc(stream);
    return true;
}

}  // namespace

void init_log(int targets, const char* fmt, ...) {
    char text[max_message + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char message[max_message + 3];
    // text holds at most 125 characters; with "\r", "\n" and the NUL that makes 128, the size of
    // message. Nothing is cut, so length is the true number of bytes to write.
    int length = snprintf(message, sizeof message, "\r%s\n", text);
    if (log_descriptor < 0) {
        if (!log_device) {
            log_descriptor = 2;
        } else {
            int fd = open_with_retry(log_device, O_WRONLY | O_NOCTTY);
            // log_descriptor stays negative here, so the next message tries the device again. This
            // one goes to standard error whatever targets says.
            if (fd < 0) {
                warn_message("can't log to %s", log_device);
                write_all(2, message, length);
                return;
            }
            log_descriptor = fd;
            set_close_on_exec(fd);
        }
    }
    if (targets & log_to_device) {
        write_all(log_descriptor, message, length);
        // The log is standard error itself, and a console copy would show the message twice.
        if (log_descriptor == 2) return;
    }
    if (targets & log_to_console) write_all(2, message, length);
}

// Command and terminal together identify an entry. Adding the same pair again changes just the
// action, so the entry keeps its place and its pid.
void add_inittab_entry(uint8_t action, const char* command, const char* terminal) {
    if (action == action_askfirst && strcmp(terminal, "/dev/null") == 0) return;
    inittab_entry** link = &inittab_list;
    for (; *link; link = &(*link)->next) {
        inittab_entry* e = *link;
        if (strcmp(e->command, command) == 0 && strcmp(e->terminal, terminal) == 0) {
            e->action = action;
            return;
        }
    }
    // At this point link addresses the head or the last next field, so an empty list needs no
    // special case. Zeroed memory gives the new tail a null next and a pid of 0.
    auto* entry = static_cast<inittab_entry*>(checked_zalloc(sizeof(inittab_entry)));
    entry->action = action;
    snprintf(entry->terminal, sizeof entry->terminal, "%s", terminal);
    snprintf(entry->command, sizeof entry->command, "%s", command);
    *link = entry;
}

// The entry is found by address and freed, so a caller walking the list must fetch next
// beforehand. A pointer that is not in the list is left alone.
void remove_inittab_entry(inittab_entry* entry) {
    for (inittab_entry** link = &inittab_list; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            free(entry);
            return;
        }
    }
}

void parse_inittab(FILE* stream) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, stream)) {
        // This comes before the comment test, or the tail of a long comment would be read as a
        // line of its own.
        bool overlong = overlong_line(buffer, stream);
        char* line = buffer + strspn(buffer, " \t");
        if (*line == '#' || *line == '\n') continue;
        if (overlong) {
            init_log(log_to_both, "Bad inittab entry: %s", buffer);
            continue;
        }
        char* newline = strrchr(line, '\n');
        if (newline) *newline = '\0';
        // Parsing cuts the line; the message shows it as read.
        char copy[sizeof buffer];
        strcpy(copy, buffer);
        if (newline) copy[newline - buffer] = '\0';
        if (!parse_line(line)) init_log(log_to_both, "Bad inittab entry: %s", copy);
    }
}

void read_inittab(const char* path) {
    FILE* stream = fopen(path, "re");
    // Any failure to open counts, not just a missing file. A file that opens but is empty adds no
    // entries and does not bring in the built-in table.
    if (!stream) {
        add_default_table();
        return;
    }
    parse_inittab(stream);
    fclose(stream);
}

char** command_vector(const char* command) {
    // "-" is not in this set, so "-/bin/sh" is split into words below and not given to a shell.
    static const char shell_characters[] = "~`!$^&*()=|\\{}[];\"'<>?";
    if (strpbrk(command, shell_characters)) {
        char** argv = static_cast<char**>(checked_zalloc(4 * sizeof(char*)));
        argv[0] = checked_strdup("/bin/sh");
        argv[1] = checked_strdup("-c");
        // With exec the shell replaces itself by the command, so the child's pid is that of the
        // command. The fourth, zeroed slot ends the vector.
        argv[2] = checked_format("exec %s", command);
        return argv;
    }
    size_t count = 0;
    char** argv = static_cast<char**>(checked_zalloc(sizeof(char*)));
    const char* p = command;
    for (;;) {
        p += strspn(p, " \t");
        if (!*p) break;
        size_t length = strcspn(p, " \t");
        // Room for one more word and the null that ends the vector: "umount -a -r" ends with 4
        // slots. A blank command leaves just the null.
        argv = static_cast<char**>(checked_realloc(argv, (count + 2) * sizeof(char*)));
        argv[count++] = strndup(p, length);
        if (!argv[count - 1]) fatal_message("memory exhausted");
        argv[count] = nullptr;
        p += length;
    }
    return argv;
}
