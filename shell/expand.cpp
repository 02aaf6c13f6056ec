// Word expansion.  The scan copies a word's internal text into the growing
// string, replacing expansions by their values and recording which stretches
// came from unquoted expansions (the only ones field splitting looks at).
// Positions in the growing string are kept as offsets: every append may
// move it.
#include "shell/expand.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/arith.h"
#include "shell/common.h"
#include "shell/errors.h"
#include "shell/eval.h"
#include "shell/jobs.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/var.h"

// Expands a word's encoded text into the growing string and then, as the modes ask, splits it into
// fields, expands pathnames and removes quoting. expand_word, expand_text and case_pattern_matches
// each start an expander, whose scan hands tildes, parameters, commands and arithmetic to their
// own methods; parameter calls scan again for operands. Unquoted results are noted in the shared
// regions array, which split_fields reads afterwards, so whoever cuts the string back must also
// drop the regions behind the cut. Quote marks and escapes stay in the text until splitting and
// matching are done, because they tell literal characters from active ones.
int last_substitution_status;

constexpr int max_expansion_depth = 1000;

namespace {

// A half-open stretch of the growing string, held as offsets. With null_only set, fields break at
// NUL bytes and IFS plays no part, which is how the parameters of "$@" are kept apart.
struct split_region {
    size_t start, end;
    bool null_only;
    bool drop_empty;   // the parameters of an unquoted $@ or $* under an empty IFS
};

// The regions of the word being expanded.  Kept between words (reachable
// from here, so never a leak); only the count is reset.
split_region* regions;
size_t region_count, region_capacity;

void record_region(size_t start, size_t end, bool null_only, bool drop_empty = false) {
    // An empty stretch can normally be ignored, but an empty null_only one is kept: with a single
    // empty parameter, "$@" must still give one empty field, and this region is the sole trace of
    // it.
    if (start == end && (!null_only || drop_empty)) return;
    if (region_count == region_capacity) {
        size_t capacity = region_capacity ? region_capacity * 2 : 8;
        auto* grown = static_cast<split_region*>(realloc(regions, capacity * sizeof *regions));
        // regions is assigned after this check, so a failed realloc leaves the old array and its
        // capacity in force.
        if (grown == nullptr) shell_error("memory exhausted");
        regions = grown;
        region_capacity = capacity;
    }
    regions[region_count++] = {start, end, null_only, drop_empty};
}

// Removing from the end is enough because regions are recorded in the order of their text.
void drop_regions_after(size_t offset) {
    while (region_count > 0 && regions[region_count - 1].start >= offset) --region_count;
}

// Characters that must stay literal when a value is inserted: the control
// bytes, the backslash, and inside double quotes those the lexer escapes there.
constexpr char specials[] = "\\\x81\x82\x83\x84\x85\x86\x87\x88";
// The "!" also ends the hex escape before it; a hex digit in that place would be read as part of
// \x88.
constexpr char quoted_specials[] = "\\\x81\x82\x83\x84\x85\x86\x87\x88!*-/:=?[]~";

// Turns spilling off for a scope in which text will be read back from the growing string by
// offset. The destructor restores the old descriptor when an error unwinds as well, and copying is
// barred so that it is restored once.
class spill_off {
public:
    spill_off() : saved_(alloc_stack.spill_descriptor) { alloc_stack.spill_descriptor = -1; }
    ~spill_off() { alloc_stack.spill_descriptor = saved_; }
    spill_off(const spill_off&) = delete;
    spill_off& operator=(const spill_off&) = delete;

private:
    int saved_;
};

// The value of a parameter: a pointer into a variable, or text built here.
struct parameter_value {
    const char* text = nullptr;   // null: unset
    size_t length = 0;
    std::string built;

    // To be called after the last change to built, since text points into its buffer and a later
    // change may move it.
    void set_built() {
        text = built.c_str();
        length = built.size();
    }
};

// One expansion of one word. The substitutions list is consumed in the order of the command
// markers in the text, so each marker must take one tree, whether its command runs or its operand
// is skipped.
class expander {
public:
    expander(node_list* substitutions, int modes) : substitutions_(substitutions), modes_(modes) {}

    char* scan(const char* p, int flags, const char** stop);
    char* out;

private:
    // True when the result will still go through splitting or pattern matching. Otherwise the text
    // is final, and neither marks nor escapes are written into it.
    bool escaping() const { return (modes_ & (expand_full | expand_pattern)) != 0; }
    size_t here() const { return string_offset(out); }
    void put(char c) { out = put_string_char(c, out); }
    void put_value(const char* text, size_t length, bool quoted, bool keep_nul = false);
    const char* tilde(const char* p, int flags);
    const char* parameter(const char* p, int flags);
    void fetch(parameter_value& v, const char* name, size_t length, bool quoted);
    const char* trim(parameter_value& v, const char* operand, int type, int flags);
    const char* skip_operand(const char* p);
    void command_substitution(bool quoted);
    void arithmetic(int base);
    node* next_tree();

    node_list* substitutions_;
    int modes_;
    int depth_ = 0;
    size_t arith_starts_[16];
    int arith_spill_[16];   // a spill would move the text between the markers
    int arith_depth_ = 0;
};

node* expander::next_tree() {
    // Text expanded without a list, as in expand_text, gets null here, and its command markers
    // then expand to nothing.
    if (substitutions_ == nullptr) return nullptr;
    node* tree = substitutions_->item;
    substitutions_ = substitutions_->next;
    return tree;
}

// keep_nul: the separators of "$@", which field splitting breaks at.
// Runs of bytes that need no escape are copied in one piece.
void expander::put_value(const char* text, size_t length, bool quoted, bool keep_nul) {
    bool escape = escaping();
    const char* end = text + length;
    while (text < end) {
        // Values are NUL-terminated at or after `end`: strcspn stays inside.
        const char* run = text + strcspn(text, !escape ? "" : quoted ? quoted_specials : specials);
        if (run > end) run = end;
        out = put_string_bytes(text, static_cast<size_t>(run - text), out);
        if (run == end) break;
        if (*run != '\0') {
            // Room for both bytes is asked for first, as they are then stored without a further
            // check.
            out = ensure_string_space(2, out);
            *out++ = ctl_escape;
            *out++ = *run;
        } else if (keep_nul) {
            put('\0');
        }
        text = run + 1;
    }
}

// Returns where the scan goes on: after the user name on success, or right after the "~", so that
// an unexpanded name is then copied as ordinary text.
const char* expander::tilde(const char* p, int flags) {
    // p is just past "~".
    const char* end = p;
    while (*end != '\0' && *end != '/' && *end != ctl_end_variable &&
           !(*end == ':' && (flags & expand_assignment_tilde))) {
        // Quoting inside the name turns the expansion off, and the tilde stands for itself.
        if (*end == ctl_escape || *end == ctl_quote_mark) {
            put('~');
            return p;
        }
        ++end;
    }
    const char* home = nullptr;
    if (end == p) {
        home = variable_value("HOME");
    } else {
        std::string user(p, static_cast<size_t>(end - p));
        struct passwd* pw = getpwnam(user.c_str());
        if (pw != nullptr) home = pw->pw_dir;
    }
    if (home == nullptr || *home == '\0') {
        put('~');
        return p;
    }
    size_t start = here();
    // The directory is inserted as if quoted, so a * or [ in its name is not taken as a pattern
    // later.
    put_value(home, strlen(home), true);
    record_region(start, here(), false);
    return end;
}

// Leaves v.text null for an unset parameter. Variables and positional parameters are pointed to,
// not copied, so the text must be used or copied before something changes them; the other values
// are built in v itself.
void expander::fetch(parameter_value& v, const char* name, size_t length, bool quoted) {
    char c = name[0];
    v.text = nullptr;
    if (is_name_start(c)) {
        const char* value = variable_value(name, length);
        if (value != nullptr) {
            v.text = value;
            v.length = strlen(value);
        }
        return;
    }
    if (c >= '0' && c <= '9') {
        long n = 0;
        // The loop ends as soon as n passes the count, so a long digit string cannot overflow.
        // With three parameters, 10 goes to 1 and then 10, which is greater than 3, and counts as
        // unset.
        for (size_t i = 0; i < length && n <= positional.count; ++i) n = n * 10 + (name[i] - '0');
        if (n == 0) {
            v.built = shell_name;
        } else if (n <= positional.count) {
            v.text = positional.values[n - 1];
            v.length = strlen(v.text);
            return;
        } else {
            return;
        }
        v.set_built();
        return;
    }
    char number[24];
    switch (c) {
        case '#': snprintf(number, sizeof number, "%d", positional.count); break;
        case '?': snprintf(number, sizeof number, "%d", exit_status); break;
        case '$': snprintf(number, sizeof number, "%d", startup_pid); break;
        case '!':
            // No background process yet means unset, so ${!:-none} yields its operand.
            if (last_background_pid == 0) return;
            snprintf(number, sizeof number, "%d", static_cast<int>(last_background_pid));
            break;
        case '-': option_letters(number); break;
        case '*':
        case '@': {
            // "$@" in a splitting context: NUL between the parameters, so that
            // each becomes a field of its own.
            const char* ifs = ifs_value();
            // Unsplit but still apart: unquoted, under an empty IFS, each
            // parameter stays a field of its own (empty ones vanish).
            bool fields = (modes_ & expand_full) &&
                          ((c == '@' && quoted) || (!quoted && ifs != nullptr && *ifs == '\0'));
            // For parameters a and b, an IFS starting with ":" joins them as "a:b", an unset IFS
            // as "a b", and an empty IFS as "ab" when they are not to be separate fields. A '\0'
            // here means a NUL separator in the first case of the test below and no separator
            // otherwise.
            char separator = fields ? '\0' : ifs == nullptr ? ' ' : ifs[0];
            v.built.clear();
            for (int i = 0; i < positional.count; ++i) {
                // put_value escapes a separator that is a control byte or "\\".
                if (i > 0 && (fields || separator != '\0')) v.built += separator;
                v.built += positional.values[i];
            }
            // The length comes from the string object, so NUL separators inside are counted.
            v.set_built();
            return;
        }
        default: return;
    }
    v.built = number;
    v.set_built();
}

// Past the operand starting at p and its closing ctl_end_variable; the
// command substitutions inside it are skipped in the word's list as well.
const char* expander::skip_operand(const char* p) {
    int depth = 1;
    for (;; ++p) {
        char c = *p;
        if (c == '\0') return p;
        if (c == ctl_escape) {
            // An escaped byte is stepped over as a pair, so an escaped marker byte does not count
            // as a real one.
            if (p[1] != '\0') ++p;
        } else if (c == ctl_variable) {
            // A nested expansion with an operand ends with its own marker.
            int type = static_cast<unsigned char>(p[1]) & var_type_mask;
            p += 2;
            while (*p != '=' && *p != '\0') ++p;
            if (type != var_type_plain) ++depth;
            if (*p == '\0') return p;
        } else if (c == ctl_end_variable) {
            if (--depth == 0) return p + 1;
        } else if (c == ctl_command || c == ctl_command_quoted) {
            // Takes the unused tree out of the list. In ${a:-$(x)}$(y) with a set, $(y) would
            // otherwise run the command of $(x).
            next_tree();
        }
    }
}

// The pattern of a trim or case item: backslashes before escaped characters.
void prepare_pattern_into(const char* text, bool quoted, std::string& pattern) {
    pattern.clear();
    bool inside_marks = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ctl_quote_mark) {
            inside_marks = !inside_marks;
            continue;
        }
        if (*p == ctl_escape) {
            if (p[1] == '\0') break;
            ++p;
            // A slash gets no backslash because glob_walk cuts the pattern at slashes, and a
            // backslash before one would be left hanging at the end of a component.
            if (*p != '/' && (!quoted || inside_marks)) pattern += '\\';
        }
        pattern += *p;
    }
}

// Expands the operand onto the growing string, lifts it off as the pattern, and then tries cuts of
// the value in the order that finds the shortest or longest match first. If nothing matches, the
// whole value is inserted.
const char* expander::trim(parameter_value& v, const char* operand, int type, int flags) {
    std::string value(v.text, v.length);   // the operand's expansion may change the variable
    size_t start = here();
    const char* end;
    {
        spill_off no_spill;
        int saved_modes = modes_;
        // Pattern mode keeps the operand's quoting in the scanned text; without it a quoted *
        // could not be told from an active one. The caller's modes come back before the value
        // itself is inserted.
        modes_ = expand_pattern;
        scan(operand, (flags & expand_quoted_word) | expand_pattern, &end);
        modes_ = saved_modes;
    }
    std::string scanned(string_at(start), here() - start);
    // The pattern text is taken off the string again, and regions recorded while scanning it would
    // now describe bytes that are gone.
    out = string_at(start);
    drop_regions_after(start);
    std::string pattern;
    prepare_pattern_into(scanned.c_str(), (type & var_type_quoted) != 0, pattern);

    int op = type & var_type_mask;
    size_t n = value.size(), keep_start = 0, keep_end = n;
    char* s = value.data();
    auto matches = [&](const char* text) { return fnmatch(pattern.c_str(), text, 0) == 0; };
    if (op == var_type_trim_left || op == var_type_trim_left_longest) {
        bool shortest = op == var_type_trim_left;
        // For a.b.c and the pattern "*.", the shortest search tries "", "a" and then "a." and
        // leaves b.c. The longest starts from a.b.c, matches at a.b. and leaves c. The prefix is
        // ended by a NUL put in for the test and taken back at once.
        for (size_t k = 0; k <= n; ++k) {
            size_t i = shortest ? k : n - k;
            char saved = s[i];
            s[i] = '\0';
            bool hit = matches(s);
            s[i] = saved;
            if (hit) {
                keep_start = i;
                break;
            }
        }
    } else {
        bool shortest = op == var_type_trim_right;
        // Suffixes need no temporary NUL. For a.b.c and ".*", the shortest search meets ".c" at
        // offset 3 and keeps a.b, while the longest meets ".b.c" at offset 1 and keeps a.
        for (size_t k = 0; k <= n; ++k) {
            size_t i = shortest ? n - k : k;
            if (matches(s + i)) {
                keep_end = i;
                break;
            }
        }
    }
    size_t begin = here();
    bool quoted = (type & var_type_quoted) != 0;
    put_value(s + keep_start, keep_end - keep_start, quoted);
    if (!quoted) record_region(begin, here(), false);
    // scan stops on the end marker without consuming it. If the text ran out instead, the pointer
    // must stay on the NUL so that the outer scan sees it.
    return *end == ctl_end_variable ? end + 1 : end;
}

// p points at the type byte, which is followed by the name, a "=" and, for operators, an operand
// closed by ctl_end_variable. Returns the place after the whole expansion, having inserted the
// value, the operand or nothing.
const char* expander::parameter(const char* p, int flags) {
    int type = static_cast<unsigned char>(*p++);
    const char* name = p;
    while (*p != '=' && *p != '\0') ++p;
    size_t name_length = static_cast<size_t>(p - name);
    if (*p == '\0' || name_length == 0) return p;   // not the parser's encoding
    const char* operand = ++p;
    int op = type & var_type_mask;
    bool quoted = (type & var_type_quoted) != 0;
    bool all_parameters = name_length == 1 && (name[0] == '@' || name[0] == '*');

    size_t start = here();
    parameter_value v;
    fetch(v, name, name_length, quoted);
    // The colon makes an empty value count as unset. With a empty, ${a:-b} gives b while ${a-b}
    // gives nothing.
    bool set = v.text != nullptr && !((type & var_type_colon) && v.length == 0);
    // The operators that deal with an unset parameter themselves are exempt, as are $@ and $*. The
    // >= test takes in var_type_trim_right and each operator numbered above it.
    if (v.text == nullptr && option_on(opt_nounset) && !all_parameters &&
        (op == var_type_plain || op == var_type_length || op >= var_type_trim_right)) {
        shell_error("%.*s: %s%s", static_cast<int>(name_length), name, "parameter not set", "");
    }
    // Inserts the value and decides how it may be split: an unquoted one by IFS, "$@" and unquoted
    // lists under an empty IFS at NUL bytes. Other quoted values get no region and so are never
    // split.
    auto plain_value = [&] {
        size_t begin = here();
        bool each_field = name[0] == '@' && quoted && positional.count > 0;
        const char* ifs = ifs_value();
        bool kept_apart = all_parameters && !quoted && (modes_ & expand_full) && ifs != nullptr &&
                          *ifs == '\0';
        put_value(v.text, v.length, quoted, (each_field && (modes_ & expand_full)) || kept_apart);
        if (kept_apart) {
            record_region(begin, here(), true, true);
        } else if (!quoted || each_field) {
            record_region(begin, here(), quoted);
        }
    };
    switch (op) {
        case var_type_plain:
            if (v.text != nullptr) plain_value();
            return p;
        case var_type_length: {
            char number[24];
            snprintf(number, sizeof number, "%zu", v.text != nullptr ? v.length : 0);
            size_t begin = here();
            put_value(number, strlen(number), quoted);
            if (!quoted) record_region(begin, here(), false);
            return skip_operand(operand);
        }
        case var_type_default:
        case var_type_alternative: {
            bool use_operand = op == var_type_default ? !set : set;
            // The operand that is not needed is skipped rather than scanned, so its side effects
            // do not happen. For the alternative form nothing at all is inserted in that case.
            if (!use_operand) {
                if (op == var_type_default) plain_value();
                return skip_operand(operand);
            }
            // Plain text in an unquoted operand is open to splitting too, so ${a:-x y} with a
            // unset gives two fields. In quotes it stays in one piece.
            int operand_flags = expand_tilde | (quoted ? expand_quoted_word : expand_split_plain);
            const char* end;
            scan(operand, operand_flags, &end);
            return *end == ctl_end_variable ? end + 1 : end;
        }
        case var_type_assign:
        case var_type_error: {
            if (set) {
                plain_value();
                return skip_operand(operand);
            }
            const char* end;
            {
                spill_off no_spill;
                int saved_modes = modes_;
                // With no modes set, quote marks and escapes are left out, so the text is ready to
                // serve as a value or a message.
                modes_ = 0;
                scan(operand, 0, &end);
                modes_ = saved_modes;
            }
            // The operand is copied out before the string is cut back, since the code after this
            // may use the same space.
            std::string text(string_at(start), here() - start);
            out = string_at(start);
            drop_regions_after(start);
            if (op == var_type_error) {
                const char* message = text.empty() ? "parameter not set" : text.c_str();
                // The addition belongs to the default message alone: ${a:?} mentions null, ${a?}
                // and messages given by the user do not.
                const char* suffix = text.empty() && (type & var_type_colon) ? " or null" : "";
                shell_error("%.*s: %s%s", static_cast<int>(name_length), name, message, suffix);
            }
            // Positional and special parameters cannot be assigned this way, so ${1:=x} ends in an
            // error when $1 is unset.
            if (!is_name_start(name[0])) {
                shell_error("%.*s: bad variable name", static_cast<int>(name_length), name);
            }
            std::string variable(name, name_length);
            set_variable(variable.c_str(), text.c_str(), 0);
            // Now expanded as the plain value it has become.
            fetch(v, name, name_length, quoted);
            if (v.text != nullptr) plain_value();
            return *end == ctl_end_variable ? end + 1 : end;
        }
        default:   // the four trims
            // Nothing to trim, but the operand must still be skipped to keep the substitution list
            // in step.
            if (v.text == nullptr) return skip_operand(operand);
            return trim(v, operand, type, flags);
    }
}

// Runs the next tree in a child whose standard output is a pipe and appends what it writes.
// Spilling is off because the result is later found again by its start offset, and the guard puts
// the interrupt depth back if an error leaves early.
void expander::command_substitution(bool quoted) {
    node* tree = next_tree();
    size_t start = here();
    spill_off no_spill;
    interrupt_depth_guard restore_depth;
    interrupts_off();
    if (tree != nullptr) {
        // Popped before the output is read, or on the way out of an error.
        struct held_mark {
            stack_mark mark;
            bool set = true;
            held_mark() { set_stack_mark(&mark); }
            ~held_mark() { pop(); }
            void pop() {
                if (set) pop_stack_mark(&mark);
                set = false;
            }
        } held;
        // The bytes are claimed so that allocations made for the job do not land on them. Popping
        // the mark later gives them back, and the string goes on from the same offset.
        finish_string(out);   // what the word holds so far stays where it is
        int fds[2];
        if (pipe(fds) < 0) shell_error("pipe call failed");
        struct pipe_ends {
            int* fds;
            ~pipe_ends() {
                if (fds[0] >= 0) close(fds[0]);
                if (fds[1] >= 0) close(fds[1]);
            }
        } ends{fds};
        job* jp = make_job(tree, 1);
        if (fork_shell(jp, tree, fork_mode::no_job_control) == 0) {
            force_interrupts_on();
            close(fds[0]);
            // If standard output was closed before, the pipe itself may have received descriptor
            // 1. It is then already in place, and closing it would cut off the output.
            if (fds[1] != 1) {
                dup2(fds[1], 1);
                close(fds[1]);
            }
            // Both ends are dealt with, so the destructor of ends is told not to close these
            // numbers again.
            fds[0] = fds[1] = -1;
            option_flags[opt_errexit] = 0;
            evaluate(tree, eval_exit);
            _exit(exit_status);
        }
        // The parent's copy of the write end must go, or the read loop would never see the end of
        // the output.
        close(fds[1]);
        fds[1] = -1;
        held.pop();
        out = string_at(start);
        char buffer[129];   // one more for the NUL that put_value's scan stops at
        for (;;) {
            ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer[n] = '\0';
            put_value(buffer, static_cast<size_t>(n), quoted);
        }
        close(fds[0]);
        fds[0] = -1;
        // The wait comes after the output has been read, because a child that fills the pipe
        // blocks until someone reads.
        last_substitution_status = wait_for_job(jp);
    }
    // Trailing newlines are removed, but not past start, so text before the substitution is
    // untouched. Newline is not among the escaped characters, so no lone ctl_escape is left
    // behind.
    char* begin = string_at(start);
    while (out > begin && out[-1] == '\n') --out;
    if (!quoted) record_region(start, here(), false);
    interrupts_on();
}

// base: the arithmetic expansions opened before the current scan, which an
// end marker inside it does not close.
void expander::arithmetic(int base) {
    if (arith_depth_ <= base) return;
    size_t start = arith_starts_[--arith_depth_];
    alloc_stack.spill_descriptor = arith_spill_[arith_depth_];
    char* marker = string_at(start);
    // The stored text begins with the ctl_arith byte and the byte after it, which is a double
    // quote for a quoted expansion. Both are left out of the expression by the + 2 below.
    bool quoted = marker[1] == '"';
    drop_regions_after(start);
    std::string text(marker + 2, here() - start - 2);
    // Escapes exist in the text just in the escaping modes. They are removed before evaluation,
    // and the string is then shortened to what is left.
    if (escaping()) {
        text += '\0';
        remove_quoting(text.data(), 0);
        text.resize(strlen(text.c_str()));
    }
    int32_t value = evaluate_arithmetic(text.c_str());
    out = string_at(start);
    // Sixteen bytes hold the longest result, -2147483648, which needs eleven characters and a NUL.
    char number[16];
    format_decimal(value, number);
    size_t begin = here();
    put_value(number, strlen(number), false);
    if (!quoted) record_region(begin, here(), false);
}

// Walks the encoded text up to its NUL or an unmatched ctl_end_variable and appends the expansion
// to out. The stopping place goes to *stop unconsumed, so a caller scanning an operand can step
// past the marker itself.
char* expander::scan(const char* p, int flags, const char** stop) {
    // Operands nest (${a:-${b:-...}}); the depth is bounded, not the stack.
    // An arithmetic expansion opened in this scan and not closed in it (the
    // "}" of an operand came first) is dropped when the scan ends.
    struct depth_count {
        expander& e;
        int arith_base;
        explicit depth_count(expander& owner) : e(owner), arith_base(owner.arith_depth_) {
            if (++e.depth_ > max_expansion_depth) shell_error("expansion nested too deeply");
        }
        ~depth_count() {
            --e.depth_;
            if (e.arith_depth_ > arith_base) {
                // The entry at arith_base holds the descriptor from before the first expansion
                // opened in this scan. Later entries were saved when spilling was already off.
                alloc_stack.spill_descriptor = e.arith_spill_[arith_base];
                e.arith_depth_ = arith_base;
            }
        }
    } nesting{*this};
    bool in_quotes = false;
    bool assignment = (flags & expand_assignment_tilde) != 0;
    bool seen_equals = false;
    bool keep_marks = escaping();
    if ((flags & (expand_tilde | expand_assignment_tilde)) && !assignment) {
        if (*p == '~') {
            p = tilde(p + 1, flags);
        } else if ((flags & expand_quoted_word) && p[0] == ctl_escape && p[1] == '~') {
            p = tilde(p + 2, flags);
        }
    }
    for (;;) {
        char c = *p;
        switch (c) {
            case '\0':
            case ctl_end_variable:
                if (stop != nullptr) *stop = p;
                return out;
            case ctl_quote_mark:
                // "$@" alone between quotes vanishes when there are no parameters.
                if (!in_quotes && p[1] == ctl_variable &&
                    static_cast<unsigned char>(p[2]) == (var_type_plain | var_type_quoted) &&
                    p[3] == '@' && p[4] == '=' && p[5] == ctl_quote_mark) {
                    // parameter returns at the closing mark, and the increment steps over it, so
                    // neither mark is stored. Stored marks would make the word non-empty and give
                    // a field even with no parameters.
                    p = parameter(p + 2, flags);
                    ++p;
                    continue;
                }
                in_quotes = !in_quotes;
                // A kept mark also records an empty quoted word: "" leaves two mark bytes, so
                // split_fields sees a nonzero length and makes a field, which remove_quoting then
                // empties.
                if (keep_marks) put(c);
                ++p;
                continue;
            case ctl_escape:
                if (p[1] == '\0') {
                    ++p;
                    continue;
                }
                // The escape is stored with its character when later steps must know that it is
                // literal; otherwise the character goes in alone.
                if (keep_marks) put(c);
                put(p[1]);
                p += 2;
                continue;
            case ctl_variable:
                p = parameter(p + 1, flags);
                continue;
            case ctl_command:
            case ctl_command_quoted:
                command_substitution(c == ctl_command_quoted);
                ++p;
                continue;
            case ctl_arith:
                // The limit is the size of arith_starts_ and arith_spill_, tested before either is
                // written.
                if (arith_depth_ == 16) shell_error("arithmetic nested too deeply");
                arith_spill_[arith_depth_] = alloc_stack.spill_descriptor;
                alloc_stack.spill_descriptor = -1;
                // The expression is scanned by this same loop, so expansions inside it are
                // replaced first; arithmetic returns to this offset when the end marker comes.
                arith_starts_[arith_depth_++] = here();
                put(c);
                put(p[1] != '\0' ? p[1] : ' ');
                p += p[1] != '\0' ? 2 : 1;
                continue;
            case ctl_end_arith:
                arithmetic(nesting.arith_base);
                ++p;
                continue;
            default:
                break;
        }
        // A run of plain text, up to a control byte or, in an assignment,
        // a tilde that follows "=" or ":".
        size_t start = here();
        const char* run = p;
        bool tilde_next = false;
        while (*p != '\0' && !is_control_byte(*p)) {
            char ch = *p++;
            // In PATH=~/a:~/b both tildes qualify. In a=b=~ the second "=" does not count, because
            // just the first one opens the value.
            if (assignment && (ch == ':' || (ch == '=' && !seen_equals))) {
                if (ch == '=') seen_equals = true;
                if (*p == '~') {
                    tilde_next = true;
                    break;
                }
            }
        }
        out = put_string_bytes(run, static_cast<size_t>(p - run), out);
        // This is where plain text of an unquoted operand becomes splittable; text between quote
        // marks gets no region.
        if ((flags & expand_split_plain) && !in_quotes) record_region(start, here(), false);
        if (tilde_next) p = tilde(p + 1, flags);
    }
}

bool ifs_white(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

field* new_field(char* text) {
    auto* f = static_cast<field*>(stack_alloc(sizeof(field)));
    f->next = nullptr;
    f->text = text;
    return f;
}

// tail points at the link to fill next, so appending needs no walk. The text pointer is stored
// without a copy and must live as long as the list.
void add_field(field_list* list, char* text) {
    field* f = new_field(text);
    *list->tail = f;
    list->tail = &f->next;
    ++list->count;
}

// Splits the claimed result [text, text + length) into fields, in place.
void split_fields(char* text, size_t length, field_list* out) {
    if (region_count == 0) {
        // With nothing splittable the text is one field, and an empty text gives none.
        if (length > 0) {
            text[length] = '\0';
            add_field(out, text);
        }
        return;
    }
    const char* ifs_text = ifs_value();
    if (ifs_text == nullptr) ifs_text = " \t\n";
    size_t start = 0;
    bool last_null_only = false, last_drop_empty = false;
    for (size_t r = 0; r < region_count; ++r) {
        const split_region& region = regions[r];
        bool null_only = region.null_only;
        last_null_only = null_only;
        last_drop_empty = region.drop_empty;
        size_t p = region.start > start ? region.start : start;
        while (p < region.end) {
            char c = text[p];
            if (c == ctl_escape) {
                // An escape and its character are passed as a pair, so an escaped space does not
                // separate.
                p += 2;
                continue;
            }
            // strchr also finds the terminating NUL of its string, so a NUL byte has to be
            // excluded before asking it.
            bool separator = null_only ? c == '\0' : (c != '\0' && strchr(ifs_text, c) != nullptr);
            if (!separator) {
                ++p;
                continue;
            }
            bool white = !null_only && ifs_white(c);
            // A separator right at the start of a field means an empty parameter. Here it is
            // skipped, so a, "" and b give two fields, while a quoted "$@" gives three.
            if (region.drop_empty && p == start) {
                start = ++p;
                continue;
            }
            // Leading IFS white space opens no field, whereas a leading ":" falls through and
            // yields an empty one.
            if (white && p == start) {
                start = ++p;
                continue;
            }
            text[p] = '\0';
            add_field(out, text + start);
            ++p;
            if (!null_only) {
                // One separator may be white space around a single other IFS character. With IFS "
                // :", a : b splits once. In a::b the second ":" ends this loop and is met again as
                // a separator of its own, giving an empty field in the middle.
                while (p < region.end) {
                    char d = text[p];
                    if (d == '\0' || d == ctl_escape || strchr(ifs_text, d) == nullptr) break;
                    if (!ifs_white(d)) {
                        if (!white) break;
                        white = false;
                    }
                    ++p;
                }
            }
            start = p;
        }
    }
    // A trailing IFS separator adds no empty field, so a: gives just a. After a NUL-separated
    // region the last parameter may be empty and must still count, unless empty ones are to
    // vanish.
    if (start < length || (last_null_only && !last_drop_empty)) {
        text[length] = '\0';
        add_field(out, text + start);
    } else {
        text[length] = '\0';
    }
}

// A quick test before the costlier directory walk. An unclosed "[" passes too; the walk then finds
// no pattern and the word is kept as it is.
bool has_glob_characters(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ctl_escape) {
            if (p[1] == '\0') break;
            ++p;
        } else if (*p == '*' || *p == '?' || *p == '[') {
            return true;
        }
    }
    return false;
}

// Pathname expansion over a prepared pattern (backslashes quote).
class glob_walk {
public:
    explicit glob_walk(field_list* out) : out_(out) {}
    // False when the pattern had no pattern component.
    bool run(const char* pattern);
    int matches() const { return match_count_; }

private:
    void walk(const char* rest);
    void add(const std::string& path);
    static bool component_is_pattern(const char* component, const char* end);

    field_list* out_;
    std::string path_;
    int match_count_ = 0;
    bool any_pattern_ = false;
};

constexpr size_t longest_glob_path = 4096;

// A "[" counts just when a closing "]" follows in the same component. A "]" directly after "[" or
// "[!" is a member of the set, so "[]]" is a pattern and "[]" is not.
bool glob_walk::component_is_pattern(const char* component, const char* end) {
    const char* p = component;
    for (; p < end; ++p) {
        if (*p == '\\') {
            if (p + 1 < end) ++p;
        } else if (*p == '*' || *p == '?') {
            return true;
        } else if (*p == '[') {
            const char* q = p + 1;
            if (q < end && *q == '!') ++q;
            if (q < end && *q == ']') ++q;
            for (; q < end; ++q) {
                if (*q == '\\' && q + 1 < end) {
                    ++q;
                } else if (*q == ']') {
                    return true;
                }
            }
        }
    }
    return false;
}

void glob_walk::add(const std::string& path) {
    add_field(out_, stack_strdup(path.c_str()));
    ++match_count_;
}

void glob_walk::walk(const char* rest) {
    // Copy plain components; stop at the first one holding a pattern.
    size_t base = path_.size();
    for (;;) {
        const char* slash = strchr(rest, '/');
        const char* end = slash != nullptr ? slash : rest + strlen(rest);
        if (component_is_pattern(rest, end)) break;
        for (const char* p = rest; p < end; ++p) {
            // path_ holds real file names, so the quoting backslash is dropped and the character
            // after it is kept.
            if (*p == '\\' && p + 1 < end) ++p;
            path_ += *p;
        }
        if (slash == nullptr) {
            // Nothing left with pattern characters: the path counts if it exists.
            struct stat st;
            // Without a pattern component before it the path is no match, and expand_pathnames
            // falls back to the word. lstat lets a symbolic link count even when its target is
            // missing.
            if (any_pattern_ && lstat(path_.c_str(), &st) == 0) add(path_);
            path_.resize(base);
            return;
        }
        path_ += '/';
        rest = slash + 1;
    }
    any_pattern_ = true;
    if (path_.size() > longest_glob_path) {
        path_.resize(base);
        return;
    }
    const char* slash = strchr(rest, '/');
    std::string component(rest, slash != nullptr ? static_cast<size_t>(slash - rest) : strlen(rest));
    // Names starting with a dot match just when the component itself starts with one, plain or
    // escaped.
    bool dot_allowed = component[0] == '.' || (component[0] == '\\' && component[1] == '.');
    DIR* dir = opendir(path_.empty() ? "." : path_.c_str());
    if (dir == nullptr) {
        path_.resize(base);
        return;
    }
    // Closes the directory on each way out of the function, including an exception thrown while a
    // path string grows.
    struct dir_closer {
        DIR* dir;
        ~dir_closer() { closedir(dir); }
    } closer{dir};
    size_t here = path_.size();
    while (struct dirent* entry = readdir(dir)) {
        // An interrupt ends the reading early; what was found so far stays in the list.
        if (interrupt_pending) break;
        if (entry->d_name[0] == '.' && !dot_allowed) continue;
        if (fnmatch(component.c_str(), entry->d_name, 0) != 0) continue;
        path_ += entry->d_name;
        if (slash == nullptr) {
            add(path_);
        } else {
            path_ += '/';
            walk(slash + 1);
        }
        // Takes the entry's name off again, so that the next one is joined to the directory and
        // not to its predecessor.
        path_.resize(here);
    }
    path_.resize(base);
}

bool glob_walk::run(const char* pattern) {
    walk(pattern);
    return any_pattern_;
}

int compare_texts(const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// Turns one split field, still carrying its quoting, into one or more final fields. When nothing
// matches, the word itself is the result with its quoting removed.
void expand_pathnames(char* text, field_list* out) {
    if (option_on(opt_noglob) || !has_glob_characters(text)) {
        add_field(out, remove_quoting(text, 0));
        return;
    }
    // The pattern is a separate copy, so text is still intact for the fallback when there is no
    // match.
    char* pattern = prepare_pattern(text, false);
    field_list matches;
    init_field_list(&matches);
    glob_walk walk(&matches);
    walk.run(pattern);
    if (matches.count == 0) {
        add_field(out, remove_quoting(text, 0));
        return;
    }
    char** sorted = static_cast<char**>(stack_alloc(sizeof(char*) * matches.count));
    int n = 0;
    for (field* f = matches.head; f != nullptr; f = f->next) sorted[n++] = f->text;
    // readdir gives names in no fixed order, so the matches are sorted by byte value before they
    // join the result.
    qsort(sorted, static_cast<size_t>(n), sizeof(char*), compare_texts);
    for (int i = 0; i < n; ++i) add_field(out, sorted[i]);
}

}  // namespace

// Works in place: the write position never passes the read position, as text is dropped and never
// added. A lone escape at the end disappears.
char* remove_quoting(char* text, int flags) {
    (void)flags;
    char* out = text;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ctl_quote_mark) continue;
        if (*p == ctl_escape) {
            if (p[1] == '\0') break;
            ++p;
        }
        *out++ = *p;
    }
    *out = '\0';
    return text;
}

char* prepare_pattern(const char* text, bool quoted) {
    std::string pattern;
    prepare_pattern_into(text, quoted, pattern);
    return stack_strdup(pattern.c_str());
}

char* expand_word(word_node* word, field_list* fields, int modes) {
    // An error that unwound out of an earlier expansion may have left regions behind, so the count
    // is reset on entry as well as on the way out.
    region_count = 0;
    expander e(word->substitutions, modes);
    e.out = string_start();
    e.scan(word->text, modes, nullptr);
    // Without a list the caller gets the end of the growing string, not yet terminated or claimed.
    // With a list the result is in the fields and the return value is null.
    if (fields == nullptr) {
        region_count = 0;
        return e.out;
    }
    // Measured before the NUL is appended, so the length leaves it out and text[length] can be
    // written by split_fields.
    size_t length = string_offset(e.out);
    e.out = put_string_char('\0', e.out);
    char* text = finish_string(e.out);
    if (modes & expand_full) {
        field_list split;
        init_field_list(&split);
        split_fields(text, length, &split);
        region_count = 0;
        for (field* f = split.head; f != nullptr; f = f->next) expand_pathnames(f->text, fields);
    } else {
        // Without expand_full the word is exactly one field, even when empty. Escapes left in by a
        // pattern mode stay there for a later matching step, unless expand_redirect asks for their
        // removal.
        region_count = 0;
        if (modes & expand_redirect) remove_quoting(text, 0);
        add_field(fields, text);
    }
    return nullptr;
}

// For text that has no list of command trees. The result stays on the growing string, and the
// returned pointer is its end.
char* expand_text(const char* text, int modes) {
    region_count = 0;
    expander e(nullptr, modes);
    e.out = string_start();
    e.scan(text, modes, nullptr);
    region_count = 0;
    return e.out;
}

bool case_pattern_matches(word_node* pattern, const char* subject) {
    // The expanded text and the pattern are needed just for this comparison, and the scope gives
    // their stack space back on return.
    stack_mark_scope mark;
    region_count = 0;
    // expand_pattern keeps the quoting in the text, so that prepare_pattern can turn it into
    // backslashes and a quoted * in a case item matches just a star.
    expander e(pattern->substitutions, expand_tilde | expand_pattern);
    e.out = string_start();
    e.scan(pattern->text, expand_tilde | expand_pattern, nullptr);
    region_count = 0;
    e.out = put_string_char('\0', e.out);
    char* text = finish_string(e.out);
    return fnmatch(prepare_pattern(text, false), subject, 0) == 0;
}
