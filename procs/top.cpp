// top: samples the process table again and again and shows the memory, CPU
// and load figures and the processes that used the most CPU time since the
// previous sample.
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/numbers.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/users.h"
#include "procs/process_scan.h"
#include "procs/top_figures.h"

namespace {

// Runs a loop that walks the process table into an array, works out how many CPU ticks each
// process used since the previous walk, sorts by that and prints a screen. One top_state carries
// everything between rounds: the entry array is refilled, while the tick history is replaced by
// the newest sample. The order within a round matters: sampling, tick differences, sort, then
// printing, where the figure lines come first because they yield the memory total that scales
// %MEM.
constexpr char top_option_string[] = "d:n:b";
constexpr auto opt_d = option_bit(top_option_string, 'd');
constexpr auto opt_n = option_bit(top_option_string, 'n');
constexpr auto opt_b = option_bit(top_option_string, 'b');

constexpr int screen_width = 79;
constexpr size_t screen_rows = 20;
constexpr unsigned first_sample_pause_us = 100000;

struct top_entry {
    uint32_t vsz;           // kB
    uint32_t ticks;         // utime + stime
    uint32_t tick_delta;    // since the previous sample; 0 for a new process
    uint32_t pid, ppid, uid;
    char state[4];
    char name[16];
};

// What is kept of a process for the next round: pid finds it again, ticks is the value to
// subtract.
struct tick_record {
    uint32_t ticks, pid;
};

struct top_state {
    top_entry* entries = nullptr;
    size_t count = 0;
    // Null until the first sample is done; top_main uses that to tell the unprinted first round
    // from the later ones.
    tick_record* history = nullptr;
    size_t history_count = 0;
    cpu_ticks_snapshot ticks{}, previous_ticks{};
    uint64_t total_tick_delta = 0;
    bool batch = false;
};

// A whole small table file of /proc; fatal when it cannot be opened.
void read_table(const char* path, char* buffer, size_t size) {
    FILE* file = checked_fopen(path, "r");
    // One byte is held back for the terminator, so size must be at least 1, and a longer file is
    // cut.
    size_t n = fread(buffer, 1, size - 1, file);
    buffer[n] = '\0';
    fclose(file);
}

void sample_processes(top_state& s) {
    size_t room = 0;
    s.count = 0;
    process_info* p = nullptr;
    while ((p = next_process(p, want_pid | want_owner | want_stat))) {
        if (s.count == room) {
            // Room starts at 0 in each call although entries may still hold the last round's
            // block; the first process resizes that block to 64 entries, and it doubles from
            // there.
            room = room ? room * 2 : 64;
            s.entries = static_cast<top_entry*>(checked_realloc(s.entries,
                                                                room * sizeof *s.entries));
        }
        top_entry& e = s.entries[s.count++];
        e = {p->vsz_kb, p->utime + p->stime, 0, p->pid, static_cast<uint32_t>(p->ppid), p->uid,
             {}, {}};
        memcpy(e.state, p->state, sizeof e.state);
        memcpy(e.name, p->name, sizeof e.name);
    }
    if (s.count == 0) fatal_message("no process info in /proc");
}

void read_cpu_ticks(top_state& s) {
    // The old reading has to be saved before parse_cpu_ticks overwrites it.
    s.previous_ticks = s.ticks;
    char text[1024];
    read_table(top_table_paths[0], text, sizeof text);
    if (!parse_cpu_ticks(text, &s.ticks)) fatal_message("failed to read /proc/stat");
    // Each process's delta against the previous sample; the search starts
    // where the last one succeeded, as both lists come in /proc's order.
    tick_record* history =
        static_cast<tick_record*>(checked_alloc((s.count ? s.count : 1) * sizeof *history));
    s.total_tick_delta = 0;
    size_t at = 0;
    for (size_t i = 0; i < s.count; ++i) {
        top_entry& e = s.entries[i];
        history[i] = {e.ticks, e.pid};
        // Stays 0 when the pid is not in the history, so the ticks a new process already has do
        // not count as use in this interval.
        e.tick_delta = 0;
        for (size_t tried = 0; tried < s.history_count; ++tried) {
            // Wraps round, so starting at the last match still covers the whole old list: with 5
            // records and at = 3 the order is 3, 4, 0, 1, 2.
            size_t j = (at + tried) % s.history_count;
            if (s.history[j].pid == e.pid) {
                e.tick_delta = e.ticks - s.history[j].ticks;
                s.total_tick_delta += e.tick_delta;
                at = j;
                break;
            }
        }
    }
    // Freed only after the loop, which still reads the old records.
    free(s.history);
    s.history = history;
    s.history_count = s.count;
}

// Strict ordering for std::sort, largest first: ties in the interval's ticks go to memory size and
// then to total ticks.
bool busier(const top_entry& a, const top_entry& b) {
    if (a.tick_delta != b.tick_delta) return a.tick_delta > b.tick_delta;
    if (a.vsz != b.vsz) return a.vsz > b.vsz;
    return a.ticks > b.ticks;
}

// The memory, CPU and load lines and the header; gives the total memory.
unsigned long print_figure_lines(const top_state& s) {
    char text[1024];
    read_table(top_table_paths[1], text, sizeof text);
    memory_figures memory;
    parse_memory_figures(text, &memory);
    char mem_line[80];
    format_memory_line(memory, mem_line);
    printf(s.batch ? "%s\n" : "\033[H\033[J%s\n", mem_line);
    char cpu_line[96];
    format_cpu_line(s.ticks, s.previous_ticks, cpu_line);
    printf("%s\n", cpu_line);
    // A size of 15 leaves 14 characters, exactly the length of three averages such as "0.00 0.01
    // 0.05", without the fields after them.
    read_table(top_table_paths[2], text, 15);
    text[strcspn(text, "\n")] = '\0';
    printf("Load average: %s\n", text);
    static const char header[] = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND";
    printf(s.batch ? "%.*s" : "\033[7m%.*s\033[0m", screen_width, header);
    return memory.total;
}

void show_top_screen(top_state& s, size_t rows) {
    unsigned long total_memory = print_figure_lines(s);
    fixed_point_scale memory_scale = memory_percent_scale(total_memory);
    fixed_point_scale cpu_scale =
        cpu_percent_scale(s.ticks, s.previous_ticks, &s.total_tick_delta);
    for (size_t i = 0; i < rows && i < s.count; ++i) {
        const top_entry& e = s.entries[i];
        char size_text[16];
        // Both forms fill 7 columns: 99999 is printed in kB, while 100000 becomes 97 with an "m"
        // behind it.
        if (e.vsz >= 100000)
            snprintf(size_text, sizeof size_text, "%6lum",
                     static_cast<unsigned long>(e.vsz / 1024));
        else
            snprintf(size_text, sizeof size_text, "%7lu", static_cast<unsigned long>(e.vsz));
        char row[screen_width + 2];
        int n = snprintf(row, sizeof row, "\n%5u%6u %-8.8s %s%s%4u%%%4u%% ", e.pid, e.ppid,
                         cached_user_name(e.uid), e.state, size_text, memory_scale.apply(e.vsz),
                         cpu_scale.apply(e.tick_delta));
        // snprintf returns the length it wanted, so for a cut row this goes back to what was
        // stored.
        size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof row - 1);
        fputs(row, stdout);
        // The leading newline takes no column.
        if (used - 1 < static_cast<size_t>(screen_width)) {
            char command[screen_width + 1];
            process_command_line(command, screen_width - (used - 1), e.pid, e.name);
            fputs(command, stdout);
        }
    }
    putchar(s.batch ? '\n' : '\r');
    fflush(stdout);
}

}  // namespace

int top_main(int, char** argv) {
    char* delay_text = nullptr;
    char* count_text = nullptr;
    uint32_t opts = parse_command_options(argv, top_option_string, "-", &delay_text, &count_text);
    unsigned delay = opts & opt_d ? parse_u16(delay_text) : 5;
    int screens = opts & opt_n ? parse_nonneg_int(count_text) : 0;
    checked_chdir("/proc");
    top_state s;
    s.batch = opts & opt_b;
    for (int shown = 0;;) {
        sample_processes(s);
        if (!s.history) {
            // A short first sample gives the first screen its differences.
            read_cpu_ticks(s);
            usleep(first_sample_pause_us);
            // shown is not touched here, so the unprinted round does not count towards -n.
            continue;
        }
        read_cpu_ticks(s);
        // Sorting after the history is taken leaves the history in /proc's order, which keeps the
        // search in read_cpu_ticks short.
        std::sort(s.entries, s.entries + s.count, busier);
        show_top_screen(s, s.batch ? s.count : screen_rows);
        // With screens at 0 the increment is not reached and the loop has no limit; otherwise
        // leaving here skips the delay after the last screen.
        if (screens && ++shown >= screens) break;
        sleep(delay);
    }
    putchar('\n');
    free(s.entries);
    free(s.history);
    flush_stdout_and_exit(0);
}
