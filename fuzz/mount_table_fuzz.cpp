// sources: system/mount_table.cpp system/mount_options.cpp core/messages.cpp core/checked.cpp core/io.cpp core/paths.cpp core/text.cpp core/numbers.cpp core/options.cpp
// libFuzzer target: fstab-format tables through the mount table reader, and
// every field through the option, type-list and path routines mount uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz/fuzz_support.h"
#include "system/mount_options.h"
#include "system/mount_table.h"

// The list routines come with the option parser and the line reader with
// the conversions; their usage and applet paths are never reached here.
void print_usage_and_fail() { abort(); }
int lookup_applet(const char*) { return -1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    message_sinks = 0;
    FILE* table = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!table) return 0;
    mount_entry entry{};
    char* merged = nullptr;
    while (read_mount_entry(table, &entry)) {
        char* unrecognised = nullptr;
        mount_option_flags(entry.options, &unrecognised);
        free(unrecognised);
        merged = append_mount_options(merged, entry.options);
        fstype_matches(entry.type, entry.options);
        // Absolute texts only: a relative one would ask for the directory.
        for (const char* path : {entry.device, entry.directory}) {
            if (path[0] != '/') continue;
            char* canonical = canonical_path(path);
            if (canonical[0] != '/' || strstr(canonical, "//") || strstr(canonical, "/./"))
                abort();
            free(canonical);
        }
    }
    free(merged);
    release_mount_entry(&entry);
    fclose(table);
    return 0;
}
