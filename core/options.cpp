// The option language: option strings in getopt syntax plus rule strings.
#include "core/options.h"

#include <getopt.h>
#include <unistd.h>
#include <cstdarg>
#include <cstring>

#include "core/applets.h"
#include "core/checked.h"
#include "core/messages.h"

// Turns an argument vector into a bit mask by way of a table with one row per option letter. The
// option string fills the table, the rule string then refines its rows, getopt feeds each option
// through apply_option, and the checks that depend on the whole command line come last. The first
// two steps must keep their order, since rules look letters up in the table and both draw slots
// from one shared argument list. A violation ends in print_usage_and_fail, so last_option_mask
// changes only after a parse that passed.
uint32_t last_option_mask;

// Follows the links to the terminating null one, so entries keep the order they were added; an
// empty list needs no special case.
void append_to_list(string_list** head, char* text) {
    while (*head) head = &(*head)->next;
    auto* node = static_cast<string_list*>(checked_alloc(sizeof(string_list)));
    *node = {nullptr, text};
    *head = node;
}

void prepend_to_list(string_list** head, char* text) {
    auto* node = static_cast<string_list*>(checked_alloc(sizeof(string_list)));
    *node = {*head, text};
    *head = node;
}

namespace {

// One option letter. The four masks are made of row bits, and a letter's own bit starts out in
// switch_on.
struct option_entry {
    unsigned char letter;   // 0 ends the table
    int is_list;
    uint32_t switch_on, switch_off, conflicts, needs;
    void* argument_slot;
    int* counter_slot;
};

constexpr int max_options = 32;

struct option_table {
    option_entry rows[max_options + 1];
    uint32_t initial_mask = 0, required_one = 0;
    // A maximum of -1 means no upper limit.
    int min_operands = 0, max_operands = -1;
    bool first_is_cluster = false, operands_are_clusters = false;

    option_entry* find(unsigned char letter) {
        for (option_entry* e = rows; e->letter; ++e)
            if (e->letter == letter) return e;
        return nullptr;
    }
    // An unregistered letter gives 0, so a rule that mentions it adds nothing to a mask.
    uint32_t bit_of(unsigned char letter) {
        option_entry* e = find(letter);
        return e ? static_cast<uint32_t>(1u << (e - rows)) : 0;
    }
};

// Registers the letters; argument slots are taken from `slots` in order.
void read_option_string(option_table& t, const char* options, va_list* slots) {
    const char* p = options;
    if (*p == '+' || *p == '-') ++p;
    int n = 0;
    while (*p) {
        unsigned char letter = *p++;
        bool takes_argument = *p == ':';
        while (*p == ':') ++p;
        if (n == max_options) continue;   // beyond the 32nd: not registered
        option_entry& e = t.rows[n];
        e = {};
        e.letter = letter;
        e.switch_on = 1u << n;
        if (takes_argument) e.argument_slot = va_arg(*slots, void*);
        ++n;
    }
    // The zero letter stops every table scan; with 32 letters it takes the extra row.
    t.rows[n] = {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one group's tail of modes ("on", then "off", "conflicts", "needs").
const char* read_modes(option_table& t, option_entry* e, const char* r) {
    enum { on, off, conflicts, needs } mode = on;
    for (; *r && *r != ':'; ++r) {
        if (*r == '-') {
            // The first dash selects "off" and the next one "conflicts": "a-b" makes a clear b,
            // "a--b" makes a refuse b.
            mode = mode == off ? conflicts : off;
        } else if (*r == '?') {
            mode = needs;
        } else if (e) {
            uint32_t bit = t.bit_of(*r);
            switch (mode) {
            case on: e->switch_on |= bit; break;
            case off: e->switch_off |= bit; break;
            case conflicts: e->conflicts |= bit; break;
            case needs: e->needs |= bit; break;
            }
        }
    }
    return r;
}

void read_rules(option_table& t, const char* r, va_list* slots) {
    while (r && *r) {
        char c = *r;
        if (c == ':') { ++r; continue; }
        if (c == '-' || c == '?' || c == '=') {
            // A single digit sets operand counts: "-2" at least two, "?3" at most three, "=1"
            // exactly one.
            if (is_digit(r[1])) {
                int n = r[1] - '0';
                if (c != '?') t.min_operands = n;
                if (c != '-') t.max_operands = n;
                r += 2;
            } else if (c == '-' && r[1] == '-') {
                t.first_is_cluster = true;
                r += 2;
            } else {
                if (c == '-') t.operands_are_clusters = true;
                ++r;
            }
            continue;
        }
        option_entry* e = t.find(c);
        uint32_t own = t.bit_of(c);
        ++r;
        if (*r == ':' && r[1] == ':') {            // x:: collects a list
            if (e) e->is_list = 1;
            r += 2;
        } else if (*r == ':' || !*r) {             // x alone: one of these is required
            t.required_one |= own;
        } else if (*r == '-' && (r[1] == ':' || !r[1])) {   // x-: set, and may not be given
            // The bit starts set and conflicts with itself, so giving the letter fails unless
            // another option has cleared the bit before.
            t.initial_mask |= own;
            if (e) e->conflicts |= own;
            ++r;
        } else {
            // The doubled letter takes the next int* slot, and modes may still follow: "vv-q"
            // counts v and clears q.
            if (*r == c) {                         // xx: counted
                if (e) e->counter_slot = va_arg(*slots, int*);
                ++r;
            }
            r = read_modes(t, e, r);
        }
    }
}

void apply_option(option_table& t, uint32_t& mask, int letter, char* argument) {
    option_entry* e = letter > 0 ? t.find(static_cast<unsigned char>(letter)) : nullptr;
    // Conflicts are tested against the options seen so far. With just "a--b", the order -b -a
    // fails but -a -b passes; a rule on b is needed to refuse both orders.
    if (!e || (mask & e->conflicts)) print_usage_and_fail();
    // A bit in both masks is flipped instead of set or cleared: under "a-a", one -a sets the bit
    // and a second clears it.
    uint32_t both = e->switch_on & e->switch_off;
    mask &= ~(e->switch_off & ~both);
    mask |= e->switch_on & ~both;
    mask ^= both;
    // Counting continues from the value already in the slot, so the caller must initialise it.
    if (e->counter_slot) ++*e->counter_slot;
    // Letters taken from operand clusters arrive with a null argument and leave their slot
    // untouched.
    if (!e->argument_slot || !argument) return;
    if (e->is_list)
        append_to_list(static_cast<string_list**>(e->argument_slot), argument);
    else
        *static_cast<char**>(e->argument_slot) = argument;
}

// getopt returns '?' for an unknown letter and for a missing argument alike; this lookup tells
// them apart for the message.
bool takes_argument(const char* option_string, int letter) {
    const char* p = option_string;
    if (*p == '+' || *p == '-') ++p;
    for (; *p; ++p)
        if (*p != ':' && *p == letter) return p[1] == ':';
    return false;
}

void report_option_error(const char* option_string, int letter) {
    if (takes_argument(option_string, letter))
        warn_message("option requires an argument -- '%c'", letter);
    else
        warn_message("invalid option -- '%c'", letter);
}

}  // namespace

uint32_t parse_command_options(char** argv, const char* option_string, const char* rules, ...) {
    int argc = 0;
    while (argv[argc]) ++argc;
    option_table t;
    va_list slots;
    va_start(slots, rules);
    read_option_string(t, option_string, &slots);
    read_rules(t, rules, &slots);
    va_end(slots);
    uint32_t mask = t.initial_mask;

    // An old-style first word such as "xf" becomes "-xf"; the new string replaces the entry in the
    // caller's own argv.
    if (t.first_is_cluster && argv[1] && argv[1][0] && argv[1][0] != '-')
        argv[1] = checked_format("-%s", argv[1]);

    // glibc keeps scanner state between calls; 0 resets it and starts at 1.
    // Its own messages would name argv[0] (a full path, often): they are
    // printed here instead, in the common form.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, option_string)) != -1) {
        // After the message, apply_option finds no row for '?' and ends the run with the usage.
        if (c == '?') report_option_error(option_string, optopt);
        apply_option(t, mask, c, optarg);
    }

    if (t.operands_are_clusters)
        for (int i = optind; i < argc; ++i)
            for (const char* p = argv[i]; *p; ++p)
                apply_option(t, mask, static_cast<unsigned char>(*p), nullptr);

    // A row counts as active when any bit it switches on is set, even by another option; one of
    // its needed bits is then enough.
    for (const option_entry* e = t.rows; e->letter; ++e)
        if (e->needs && (mask & e->switch_on) && !(mask & e->needs))
            print_usage_and_fail();
    if (t.required_one && !(mask & t.required_one)) print_usage_and_fail();
    int operands = argc - optind;
    if (operands < t.min_operands || (t.max_operands >= 0 && operands > t.max_operands))
        print_usage_and_fail();
    last_option_mask = mask;
    return mask;
}
