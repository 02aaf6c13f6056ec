// mode_string and parse_mode.
#include "fileutils/mode.h"

#include <sys/stat.h>

// Converts between mode bits and their text forms, in both directions. mode_string returns a
// static buffer that the next call overwrites. parse_mode starts from the value its caller put in
// *mode, reads octal text whole or symbolic text clause by clause, and stores the result only on
// success.
const char* mode_string(mode_t mode) {
    static char text[11];
    static const char type_letters[] = "?pc?d?b?-?l?s???";
    static const char rwx[] = "rwx";
    // The top four bits select the letter: a directory, 0040000, gives index 4, 'd'.
    text[0] = type_letters[(mode >> 12) & 0xf];
    for (int i = 0; i < 9; ++i) text[1 + i] = mode & (0400 >> i) ? rwx[i % 3] : '-';
    // set-user-id, set-group-id and sticky show in the execute places.
    static const struct { mode_t bit; int place; char on, off; } special[] = {
        {S_ISUID, 3, 's', 'S'}, {S_ISGID, 6, 's', 'S'}, {S_ISVTX, 9, 't', 'T'}};
    // Runs after the nine letters are in place, since it looks at the execute letter: 04755 shows
    // "rws" for the owner, 04644 shows "rwS".
    for (const auto& s : special)
        if (mode & s.bit) text[s.place] = text[s.place] == 'x' ? s.on : s.off;
    text[10] = '\0';
    return text;
}

namespace {

bool is_operator(char c) { return c == '+' || c == '-' || c == '='; }

// 0 means the character is no who letter, which ends the caller's loop.
mode_t who_bits(char c) {
    switch (c) {
        case 'a': return 07777;
        case 'u': return 04700;
        case 'g': return 02070;
        case 'o': return 0007;
    }
    return 0;
}

mode_t file_creation_mask() {
    // umask can be read only by setting it, so the old value is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The read, write and execute bits of one class, given to all three.
mode_t copied_class(mode_t mode, char who) {
    int shift = who == 'u' ? 6 : who == 'g' ? 3 : 0;
    // For 'g' in 0750 the bits are 5, and 5 * 0111 gives 0555.
    mode_t bits = (mode >> shift) & 7;
    return bits * 0111;
}

bool parse_octal(const char* text, mode_t* mode) {
    unsigned long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '7') return false;
        value = value * 8 + (*p - '0');
        // Checked after each digit, so a long text cannot overflow the value.
        if (value > 07777) return false;
    }
    *mode = static_cast<mode_t>(value);
    return true;
}

}  // namespace

int parse_mode(const char* text, mode_t* mode) {
    if (*text >= '0' && *text <= '7') return parse_octal(text, mode) ? 1 : 0;
    mode_t value = *mode;
    const char* p = text;
    while (*p) {
        if (*p == ',') {   // an empty clause
            ++p;
            continue;
        }
        mode_t who = 0;
        for (mode_t bits; (bits = who_bits(*p)) != 0; ++p) who |= bits;
        if (!is_operator(*p)) return 0;   // also a who letter with nothing after it
        // One clause may hold several operators for the same who letters, as in u+r-w.
        while (is_operator(*p)) {
            char op = *p++;
            if (op == '=') value &= ~(who ? who : 07777);
            mode_t perms = 0;
            if (*p == 'u' || *p == 'g' || *p == 'o') {
                perms = copied_class(value, *p++);
            } else {
                // X grants execute only if the value is a directory's or already has an execute
                // bit: a+X turns 0744 into 0755 and leaves 0644 alone.
                for (;; ++p) {
                    if (*p == 'r') perms |= 0444;
                    else if (*p == 'w') perms |= 0222;
                    else if (*p == 'x') perms |= 0111;
                    else if (*p == 'X') perms |= S_ISDIR(value) || (value & 0111) ? 0111 : 0;
                    else if (*p == 's') perms |= 06000;
                    else if (*p == 't') perms |= 01000;
                    else break;
                }
            }
            if (perms) {
                // Without a who letter the umask limits the change: under 022, +w adds just 0200,
                // while a+w adds 0222.
                mode_t mask = who ? who : ~file_creation_mask();
                if (op == '-')
                    value &= ~(perms & mask);
                else
                    value |= perms & mask;
            }
            if (*p && *p != ',' && !is_operator(*p)) return 0;
        }
        if (*p == ',') ++p;
    }
    *mode = value;
    return 1;
}
