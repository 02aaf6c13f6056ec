#pragma once
// The extraction framework: a format reader fills archive_reader for each
// entry; filters decide, list actions print and data actions extract, copy
// or skip the entry's data.
#include <sys/types.h>
#include <cstdint>

#include "archive/sparse_map.h"
#include "core/options.h"

struct entry_header {
    char* entry_name;      // owned; a trailing "/" is removed after the list action
    char* link_target;     // owned or null: hard link (regular type) or symbolic link
    uint64_t entry_size;   // data bytes after the header
    uint32_t entry_uid, entry_gid;
    uint32_t entry_mode;   // type bits and the 12 permission bits
    int64_t entry_mtime;
    dev_t entry_device;
    // A sparse file: its data stretches in archive order (owned) and its
    // whole size; entry_size counts only the stored stretches.
    sparse_chunk* sparse_map;
    size_t sparse_count;
    uint64_t sparse_size;
};

// A directory whose mode and time wait until its contents are extracted.
struct deferred_directory;

enum extract_flag_bits : uint8_t {
    extract_restore_times = 1,
    extract_make_parents = 2,
    extract_replace_existing = 4,
    extract_quiet_failures = 8,
};

struct archive_reader {
    int (*entry_filter)(archive_reader*);   // 0 take, else skip
    string_list* accept_names;
    string_list* reject_patterns;
    string_list* passed_names;               // newest first
    entry_header current_entry;
    void (*list_action)(const entry_header*);
    void (*data_action)(archive_reader*);
    int archive_fd;
    uint64_t archive_offset;
    void (*skip_bytes)(archive_reader*, uint64_t count);
    uint8_t extract_flags;
    unsigned entry_failures;                 // entries that could not be made
    deferred_directory* deferred_directories;   // newest first
};

// A reader with the defaults: take_all_named, skip_entry_data, skip_by_seek,
// extract_restore_times | extract_make_parents | extract_replace_existing.
archive_reader* new_archive_reader();

// Frees the reader with its lists (their texts are its own) and whatever
// extraction left pending.
void release_archive_reader(archive_reader* reader);

int take_all_named(archive_reader* reader);
int match_entry_filter(archive_reader* reader);
void list_names(const entry_header* header);
void list_verbose(const entry_header* header);
// Creates the entry; what cannot be made is warned about and counted in
// entry_failures (a regular file that cannot be written is fatal).
void extract_entry(archive_reader* reader);
// After the last entry: the modes and times of the extracted directories,
// newest first, so that neither a read-only directory blocks its own
// entries nor do they change its time.
void finish_extraction(archive_reader* reader);
void entry_to_stdout(archive_reader* reader);
void skip_entry_data(archive_reader* reader);
void skip_by_seek(archive_reader* reader, uint64_t count);
void skip_by_reading(archive_reader* reader, uint64_t count);

// First pattern that matches the name cut after as many components as the
// pattern has, or null.
const string_list* match_leading_components(const string_list* patterns, const char* name);
// First pattern that matches the whole text, or null.
const string_list* match_any_pattern(const string_list* patterns, const char* text);

// Runs worker(source_fd, pipe) in a child; returns the pipe's read end and
// stores the child's pid.  The child exits 0 when the worker returned 0,
// otherwise 1, so a corrupt stream can be told from a good one.
int start_decompressor(int source_fd, int (*worker)(int source, int destination), pid_t* child);
