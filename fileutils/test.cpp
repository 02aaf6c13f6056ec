// test, [ and [[: evaluates a conditional expression.
#include "fileutils/test.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/messages.h"
#include "core/paths.h"

namespace {

// Evaluates a conditional expression held as an argument array. test_main takes off a closing
// bracket and builds one test_state, and evaluate settles the short forms directly or runs a
// recursive descent: test_or calls test_and, which calls test_primary, which takes negation,
// parentheses, file tests and comparisons. The parsing routines share a cursor, moved past what
// has been consumed, and st.last, which is overwritten whenever a token is classified. An error
// sets failed, which overrides the truth value and becomes status 2.
enum token_kind : uint8_t { unary, infix, negation, logical, parenthesis };

// The order matters: test_infix picks number and string comparisons by the ranges number_eq to
// number_lt and string_equal to string_greater, so a new code must not be placed inside a range it
// does not belong to.
enum token_code : uint8_t {
    end_of_arguments = 0,
    file_readable = 1, file_writable, file_executable, file_exists, file_regular, file_directory,
    file_char_device, file_block_device, file_fifo, file_socket, file_symlink, file_nonempty,
    fd_terminal, file_setuid, file_setgid, file_sticky, file_newer, file_older, file_same,
    file_owned, file_group_owned, string_empty, string_nonempty,
    string_equal, string_unequal, string_less, string_greater,
    number_eq, number_ne, number_ge, number_gt, number_le, number_lt,
    op_not, op_and, op_or, open_paren, close_paren, operand,
};

struct test_token {
    char text[4];
    uint8_t code;
    token_kind kind;
};

const test_token test_tokens[] = {
    {"-r", file_readable, unary},    {"-w", file_writable, unary},
    {"-x", file_executable, unary},  {"-e", file_exists, unary},
    {"-f", file_regular, unary},     {"-d", file_directory, unary},
    {"-c", file_char_device, unary}, {"-b", file_block_device, unary},
    {"-p", file_fifo, unary},        {"-u", file_setuid, unary},
    {"-g", file_setgid, unary},      {"-k", file_sticky, unary},
    {"-s", file_nonempty, unary},    {"-t", fd_terminal, unary},
    {"-z", string_empty, unary},     {"-n", string_nonempty, unary},
    {"-h", file_symlink, unary},     {"-O", file_owned, unary},
    {"-G", file_group_owned, unary}, {"-L", file_symlink, unary},
    {"-S", file_socket, unary},      {"=", string_equal, infix},
    {"==", string_equal, infix},     {"!=", string_unequal, infix},
    {"<", string_less, infix},       {">", string_greater, infix},
    {"-eq", number_eq, infix},       {"-ne", number_ne, infix},
    {"-ge", number_ge, infix},       {"-gt", number_gt, infix},
    {"-le", number_le, infix},       {"-lt", number_lt, infix},
    {"-nt", file_newer, infix},      {"-ot", file_older, infix},
    {"-ef", file_same, infix},       {"!", op_not, negation},
    {"-a", op_and, logical},         {"-o", op_or, logical},
    {"(", open_paren, parenthesis},  {")", close_paren, parenthesis},
};

struct test_state {
    char** args;
    int count;
    int cursor;
    const test_token* last;   // row of the token classified last, or null
    gid_t* groups;            // supplementary groups, fetched once per call
    int group_count;          // -1: not fetched yet
    bool failed;              // an error was reported: the result is 2
};

int next_test_token(test_state& st, const char* text) {
    st.last = nullptr;
    if (!text) return end_of_arguments;
    for (const test_token& t : test_tokens) {
        if (strcmp(t.text, text) == 0) {
            st.last = &t;
            return t.code;
        }
    }
    return operand;
}

bool is_infix(test_state& st, const char* text) {
    next_test_token(st, text);
    return st.last && st.last->kind == infix;
}

// The bound is count, not a null entry: for "[ a = ]" the bracket is still in the array after "=",
// and without the bound it would be taken as the second operand.
const char* argument_at(const test_state& st, int i) { return i < st.count ? st.args[i] : nullptr; }

// Reports once; every caller then unwinds with a false result.
int test_error(test_state& st, const char* token, const char* message) {
    if (!st.failed) {
        if (token)
            warn_message("%s: %s", token, message);
        else
            warn_message("%s", message);
    }
    st.failed = true;
    return 0;
}

int32_t test_number(test_state& st, const char* text) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // Empty or blank text is the number 0, without an error.
    if (!*p) return 0;
    char* end;
    errno = 0;
    long long value = strtoll(p, &end, 10);
    if (end == p) {
        test_error(st, text, "bad number");
        return 0;
    }
    // strtoll reports its own overflow through errno, hence the reset above; the other tests
    // narrow the result to 32 bits, so 2147483647 passes and 2147483648 does not.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        test_error(st, text, "out of range");
        return 0;
    }
    while (isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end) {
        test_error(st, text, "bad number");
        return 0;
    }
    return static_cast<int32_t>(value);
}

bool in_supplementary_groups(test_state& st, gid_t gid) {
    if (st.group_count < 0) {
        // Set before the attempt, so that a failed fetch counts as no groups and is not repeated.
        st.group_count = 0;
        int n = getgroups(0, nullptr);
        if (n > 0) {
            st.groups = static_cast<gid_t*>(malloc(n * sizeof(gid_t)));
            if (st.groups) st.group_count = getgroups(n, st.groups);
            if (st.group_count < 0) st.group_count = 0;
        }
    }
    for (int i = 0; i < st.group_count; ++i)
        if (st.groups[i] == gid) return true;
    return false;
}

// access bit: 4 read, 2 write, 1 execute.
bool has_access(test_state& st, const struct stat& s, unsigned access_bit) {
    uid_t euid = geteuid();
    // Root may read and write whatever the bits say, but may execute only if some execute bit is
    // set; without one the class test below finds none either.
    if (euid == 0) {
        if (access_bit != 1) return true;
        if (s.st_mode & 0111) return true;
    }
    unsigned shift;
    // Only one class counts, the first that matches: a non-root owner of a file with mode 0077
    // gets no access. Write access for the group is 2 << 3, which is 020.
    if (s.st_uid == euid)
        shift = 6;
    else if (s.st_gid == getgid() || s.st_gid == getegid() || in_supplementary_groups(st, s.st_gid))
        shift = 3;
    else
        shift = 0;
    return s.st_mode & (access_bit << shift);
}

int test_file(test_state& st, const char* path, int code) {
    struct stat s;
    // Handled before stat, which follows links: a dangling link is true for -h and false for -e.
    if (code == file_symlink) return lstat(path, &s) == 0 && S_ISLNK(s.st_mode);
    if (stat(path, &s) != 0) return 0;
    switch (code) {
        case file_exists: return 1;
        case file_readable: return has_access(st, s, 4);
        case file_writable: return has_access(st, s, 2);
        case file_executable: return has_access(st, s, 1);
        case file_nonempty: return s.st_size > 0;
        case file_owned: return s.st_uid == geteuid();
        case file_group_owned: return s.st_gid == getegid();
        case file_setuid: return (s.st_mode & S_ISUID) != 0;
        case file_setgid: return (s.st_mode & S_ISGID) != 0;
        case file_sticky: return (s.st_mode & S_ISVTX) != 0;
        case file_regular: return S_ISREG(s.st_mode);
        case file_directory: return S_ISDIR(s.st_mode);
        case file_char_device: return S_ISCHR(s.st_mode);
        case file_block_device: return S_ISBLK(s.st_mode);
        case file_fifo: return S_ISFIFO(s.st_mode);
        case file_socket: return S_ISSOCK(s.st_mode);
    }
    return 0;
}

// Operand, operator and second operand at the cursor.
int test_infix(test_state& st) {
    const char* left = st.args[st.cursor];
    const char* op = st.args[st.cursor + 1];
    int code = next_test_token(st, op);
    const char* right = argument_at(st, st.cursor + 2);
    if (!right) return test_error(st, op, "argument expected");
    st.cursor += 3;
    if (code >= number_eq && code <= number_lt) {
        int32_t a = test_number(st, left);
        int32_t b = test_number(st, right);
        if (st.failed) return 0;
        switch (code) {
            case number_eq: return a == b;
            case number_ne: return a != b;
            case number_ge: return a >= b;
            case number_gt: return a > b;
            case number_le: return a <= b;
            default: return a < b;
        }
    }
    if (code >= string_equal && code <= string_greater) {
        int order = strcmp(left, right);
        switch (code) {
            case string_equal: return order == 0;
            case string_unequal: return order != 0;
            case string_less: return order < 0;
            default: return order > 0;
        }
    }
    // Only -nt, -ot and -ef are left, as callers enter with an infix operator. A file that cannot
    // be examined makes the result false, and times within the same second are neither newer nor
    // older.
    struct stat a, b;
    if (stat(left, &a) != 0 || stat(right, &b) != 0) return 0;
    if (code == file_newer) return a.st_mtime > b.st_mtime;
    if (code == file_older) return a.st_mtime < b.st_mtime;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int test_or(test_state& st);

int test_primary(test_state& st) {
    if (st.failed) return 0;
    const char* text = argument_at(st, st.cursor);
    int code = next_test_token(st, text);
    if (code == end_of_arguments) return test_error(st, nullptr, "argument expected");
    if (code == op_not) {
        ++st.cursor;
        // A failed primary returns 0, which negation would turn into true; the failed check
        // prevents that.
        return !test_primary(st) && !st.failed;
    }
    if (code == open_paren) {
        ++st.cursor;
        int result = test_or(st);
        if (st.failed) return 0;
        if (next_test_token(st, argument_at(st, st.cursor)) != close_paren)
            return test_error(st, nullptr, "closing paren expected");
        ++st.cursor;
        return result;
    }
    // Unary operators are tried before is_infix replaces st.last with the row of the following
    // argument.
    if (st.last && st.last->kind == unary) {
        const char* arg = argument_at(st, st.cursor + 1);
        if (!arg) return test_error(st, text, "argument expected");
        st.cursor += 2;
        if (code == string_empty) return *arg == '\0';
        if (code == string_nonempty) return *arg != '\0';
        if (code == fd_terminal) {
            int32_t fd = test_number(st, arg);
            // test_number gives 0 for bad text, and descriptor 0 may well be a terminal.
            return !st.failed && isatty(fd);
        }
        return test_file(st, arg, code);
    }
    const char* after = argument_at(st, st.cursor + 1);
    if (after && is_infix(st, after)) return test_infix(st);
    ++st.cursor;
    return *text != '\0';
}

int test_and(test_state& st) {
    int result = test_primary(st);
    if (!st.failed && next_test_token(st, argument_at(st, st.cursor)) == op_and) {
        ++st.cursor;
        // The right side is parsed even when the left is false, because the cursor must pass it;
        // otherwise its words would be left over for evaluate to reject. The nesting makes -a bind
        // tighter than -o: "a -o b -a c" is a or (b and c).
        int right = test_and(st);
        result = result && right;
    }
    return result;
}

int test_or(test_state& st) {
    int result = test_and(st);
    if (!st.failed && next_test_token(st, argument_at(st, st.cursor)) == op_or) {
        ++st.cursor;
        int right = test_or(st);
        result = result || right;
    }
    return result;
}

// Forms of one argument, or of three with an infix operator in the middle, are settled by count,
// also after a leading "!". That lets operands look like operators: "-f = x" compares two strings,
// where the grammar would read -f as a file test on "=".
int evaluate(test_state& st) {
    if (st.count == 0) return 1;
    bool negate = false;
    test_state view = st;
    if (strcmp(st.args[0], "!") == 0 && st.count > 1) {
        negate = true;
        ++view.args;
        --view.count;
    }
    int result;
    if (view.count == 1) {
        result = view.args[0][0] != '\0';
    } else if (view.count == 3 && is_infix(view, view.args[1])) {
        result = test_infix(view);
        // The view is a copy, so its error has to be carried back; test_infix fetches no groups,
        // so no memory is lost with the copy.
        st.failed = view.failed;
    } else {
        // The full parser starts from st, where "!" is still present, and negates by itself;
        // keeping negate would invert twice.
        negate = false;
        result = test_or(st);
        // Words left over are an error: "a b" stops with the cursor at 1 of 2 and gives status 2.
        if (!st.failed && st.cursor < st.count) {
            test_error(st, st.args[st.cursor], "unknown operand");
        }
    }
    if (st.failed) return 2;
    if (negate) result = !result;
    return result ? 0 : 1;
}

}  // namespace

int test_main(int argc, char** argv) {
    const char* name = path_last_component(argv[0]);
    if (name[0] == '[') {
        const char* closing = name[1] == '[' ? "]]" : "]";
        if (argc < 2 || strcmp(argv[argc - 1], closing) != 0) {
            warn_message("missing %s", closing);
            return 2;
        }
        // Drops the bracket from the count, so "[ ]" evaluates zero arguments and is false.
        --argc;
    }
    test_state st = {argv + 1, argc - 1, 0, nullptr, nullptr, -1, false};
    int status = evaluate(st);
    free(st.groups);
    return status;
}
