#pragma once
// A reader of fstab-format tables ("/etc/fstab", "/proc/mounts") that holds
// fields of any length and undoes the table's octal escapes.
#include <cstdio>

struct mount_entry {
    char* device;
    char* directory;
    char* type;       // "" when the line has no type field
    char* options;    // "" when the line has no options field
    char* line;       // the buffer the fields point into
};

// Fills entry with the next line that holds at least a device; false at the
// end of the stream.  The previous line's fields are released first.
bool read_mount_entry(FILE* table, mount_entry* entry);
void release_mount_entry(mount_entry* entry);
// Undoes "\040" (blank), "\011" (tab), "\012" (newline), "\134" and "\\"
// (backslash) in place.
void decode_mount_field(char* field);
