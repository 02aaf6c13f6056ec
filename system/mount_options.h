#pragma once
// Mount option texts and kernel mount flags, shared by mount and umount.
#include <cstdio>

#include "core/options.h"

// Marks that never reach the kernel: -a skips entries carrying them.
constexpr unsigned long mount_flag_noauto = 1ul << 29;
constexpr unsigned long mount_flag_swap = 1ul << 30;

// `text` (malloc'd or null, released here) with each item of `more` that it
// does not hold yet appended after a comma; a fresh text.
char* append_mount_options(char* text, const char* more);
// The kernel flags the option text asks for, starting from MS_SILENT; items
// that are no keyword go, comma-joined, to *unrecognised_out (malloc'd, or
// null when there are none) when it is given.
unsigned long mount_option_flags(const char* text, char** unrecognised_out);
// No list matches every type; "noA,B" matches every type but A and B.
bool fstype_matches(const char* type, const char* list);
// The absolute form of path with "//", "." and ".." resolved as text (no
// links followed); malloc'd, null when the current directory is unknown.
char* canonical_path(const char* path);

// The file system types to try when none is given: "/etc/filesystems", then
// "/proc/filesystems", read once per process.
const string_list* filesystem_type_list();
// The paths read above; tests point them at fixtures.
extern const char* filesystem_list_paths[2];
