// The mount table reader.
#include "system/mount_table.h"

#include <cstdlib>
#include <cstring>

#include "core/io.h"

namespace {

// Splits the lines of a mount table into entries whose fields point into the line itself. Each
// line is cut at blanks and tabs by writing terminators into it, and each piece is then decoded in
// place. An entry's fields therefore last only until the next read or release frees that line.
constexpr char field_separators[] = " \t";

// The next blank-separated field of *cursor, decoded; null when none is left.
char* next_field(char** cursor) {
    char* start = *cursor + strspn(*cursor, field_separators);
    if (!*start) {
        *cursor = start;
        return nullptr;
    }
    char* end = start + strcspn(start, field_separators);
    *cursor = *end ? end + 1 : end;
    *end = '\0';
    // Decoding waits until the field is cut off, so a blank written as "\040" stays inside its
    // field instead of ending it.
    decode_mount_field(start);
    return start;
}

struct field_escape {
    char text[4];
    char value;
};

constexpr field_escape field_escapes[] = {
    {"040", ' '}, {"011", '\t'}, {"012", '\n'}, {"134", '\\'},
};

}  // namespace

void decode_mount_field(char* field) {
    char* out = field;
    for (char* in = field; *in;) {
        if (*in == '\\') {
            // A doubled backslash is taken as a pair first, so two of them followed by 040 give
            // the text "\040", not a blank.
            if (in[1] == '\\') {
                *out++ = '\\';
                in += 2;
                continue;
            }
            bool decoded = false;
            for (const field_escape& escape : field_escapes) {
                if (strncmp(in + 1, escape.text, 3) == 0) {
                    *out++ = escape.value;
                    in += 4;
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

void release_mount_entry(mount_entry* entry) {
    free(entry->line);
    *entry = mount_entry{};
}

bool read_mount_entry(FILE* table, mount_entry* entry) {
    // The entry must be zeroed or filled by an earlier call, because its line is freed here.
    release_mount_entry(entry);
    while (char* line = read_stream_line(table)) {
        char* cursor = line;
        cursor += strspn(cursor, field_separators);
        char* device = *cursor == '#' ? nullptr : next_field(&cursor);
        if (!device) {
            free(line);
            continue;
        }
        // Missing fields point at this static text, which is never freed; only the line is.
        static char empty[] = "";
        entry->line = line;
        entry->device = device;
        entry->directory = next_field(&cursor);
        if (!entry->directory) entry->directory = empty;
        entry->type = next_field(&cursor);
        if (!entry->type) entry->type = empty;
        entry->options = next_field(&cursor);
        if (!entry->options) entry->options = empty;
        return true;
    }
    return false;
}
