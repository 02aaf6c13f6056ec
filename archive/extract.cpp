// The extraction framework: filters, list and data actions, skipping, the
// decompressor child, and the creation of entries in the file system.
//
// Entries are created relative to an opened directory, one path component
// at a time and never through a symbolic link, so an archive cannot make
// extraction write outside the directory it extracts into (for example with
// an entry d -> /etc followed by d/passwd).
#include "archive/extract.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "fileutils/mode.h"

archive_reader* new_archive_reader() {
    auto* reader = static_cast<archive_reader*>(checked_zalloc(sizeof(archive_reader)));
    reader->entry_filter = take_all_named;
    reader->data_action = skip_entry_data;
    reader->skip_bytes = skip_by_seek;
    reader->extract_flags = extract_restore_times | extract_make_parents | extract_replace_existing;
    return reader;
}

// ---- filters and matching -------------------------------------------------

int take_all_named(archive_reader* reader) {
    const char* name = reader->current_entry.entry_name;
    return name && *name ? 0 : 1;
}

const string_list* match_leading_components(const string_list* patterns, const char* name) {
    char cut[4096];
    for (const string_list* p = patterns; p; p = p->next) {
        int slashes = 0;
        for (const char* c = p->text; *c; ++c) slashes += *c == '/';
        size_t len = 0;
        int seen = 0;
        while (name[len] && len < sizeof cut - 1) {
            if (name[len] == '/' && seen++ == slashes) break;
            ++len;
        }
        memcpy(cut, name, len);
        cut[len] = '\0';
        if (fnmatch(p->text, cut, 0) == 0) return p;
    }
    return nullptr;
}

const string_list* match_any_pattern(const string_list* patterns, const char* text) {
    for (const string_list* p = patterns; p; p = p->next)
        if (fnmatch(p->text, text, 0) == 0) return p;
    return nullptr;
}

int match_entry_filter(archive_reader* reader) {
    const char* name = reader->current_entry.entry_name;
    if (match_leading_components(reader->reject_patterns, name)) return 1;
    if (reader->accept_names && !match_leading_components(reader->accept_names, name)) return 1;
    return 0;
}

// ---- list actions ---------------------------------------------------------

void list_names(const entry_header* header) { printf("%s\n", header->entry_name); }

void list_verbose(const entry_header* header) {
    time_t when = static_cast<time_t>(header->entry_mtime);
    struct tm tm{};
    if (!localtime_r(&when, &tm)) tm = {};
    printf("%s %u/%u %9llu %4u-%02u-%02u %02u:%02u:%02u %s",
           mode_string(header->entry_mode), header->entry_uid,
           header->entry_gid,
           static_cast<unsigned long long>(header->sparse_map ? header->sparse_size
                                                              : header->entry_size),
           static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
           static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
           static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
           header->entry_name);
    if (header->link_target) printf(" -> %s", header->link_target);
    putchar('\n');
}

// ---- skipping and copying -------------------------------------------------

void skip_by_seek(archive_reader* reader, uint64_t count) {
    if (count == 0) return;
    if (lseek(reader->archive_fd, static_cast<off_t>(count), SEEK_CUR) == -1)
        fatal_errno("seek failure");
}

void skip_by_reading(archive_reader* reader, uint64_t count) {
    copy_fd_exact(reader->archive_fd, -1, static_cast<int64_t>(count));
}

void skip_entry_data(archive_reader* reader) {
    reader->skip_bytes(reader, reader->current_entry.entry_size);
}

namespace {

bool carries_file_data(const entry_header& e) {
    // A hard link with data is extracted as a plain file.
    return S_ISREG(e.entry_mode) && (!e.link_target || e.entry_size != 0 || e.sparse_map);
}

}  // namespace

namespace {

void write_zeros(int fd, uint64_t count) {
    static const char zeros[4096] = {};
    while (count) {
        size_t n = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
        if (write_all(fd, zeros, n) != static_cast<ssize_t>(n)) fatal_errno("write error");
        count -= n;
    }
}

// A sparse file as a whole: its holes as zeros.
void sparse_to_fd(archive_reader* reader, int fd) {
    const entry_header& e = reader->current_entry;
    uint64_t at = 0;
    for (size_t i = 0; i < e.sparse_count; ++i) {
        write_zeros(fd, e.sparse_map[i].offset - at);
        copy_fd_exact(reader->archive_fd, fd, static_cast<int64_t>(e.sparse_map[i].length));
        at = e.sparse_map[i].offset + e.sparse_map[i].length;
    }
    write_zeros(fd, e.sparse_size - at);
}

}  // namespace

void entry_to_stdout(archive_reader* reader) {
    const entry_header& e = reader->current_entry;
    if (!carries_file_data(e)) {
        skip_entry_data(reader);   // only file contents go to the output
        return;
    }
    fflush(stdout);
    if (e.sparse_map)
        sparse_to_fd(reader, 1);
    else
        copy_fd_exact(reader->archive_fd, 1, static_cast<int64_t>(e.entry_size));
}

// ---- creating entries -----------------------------------------------------

namespace {

// Where an entry goes: its last component below an opened directory.
struct entry_place {
    int dir_fd;
    char* buffer;       // owns the components
    const char* leaf;
};

void release_place(entry_place& place) {
    if (place.dir_fd >= 0) close(place.dir_fd);
    free(place.buffer);
    place = {-1, nullptr, nullptr};
}

// Opens the directory holding `name`'s last component, walking from the
// current directory without following symbolic links; with `create`,
// missing components are made (0777 less the file-creation mask).
// False with errno set when some component cannot be entered.
bool open_place(const char* name, bool create, entry_place& place) {
    place = {-1, checked_strdup(name), nullptr};
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        release_place(place);
        return false;
    }
    char* p = place.buffer;
    for (;;) {
        while (*p == '/') ++p;
        char* end = p;
        while (*end && *end != '/') ++end;
        char* next = end;
        while (*next == '/') ++next;
        if (!*next) {   // the last component
            *end = '\0';
            place.dir_fd = dir;
            place.leaf = *p ? p : ".";
            return true;
        }
        *end = '\0';
        if (strcmp(p, ".") != 0) {
            int sub = openat(dir, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 && errno == ENOENT && create) {
                if (mkdirat(dir, p, 0777) != 0 && errno != EEXIST) {
                    // The name as far as this component, for the message.
                    warn_errno("cannot %s directory '%.*s'", "create",
                               static_cast<int>(end - place.buffer), name);
                }
                sub = openat(dir, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            int err = errno;
            close(dir);
            if (sub < 0) {
                release_place(place);
                errno = err;
                return false;
            }
            dir = sub;
        }
        p = next;
    }
}

struct timespec_pair {
    struct timespec times[2];
};

timespec_pair entry_times(const entry_header& e) {
    timespec_pair t{};
    t.times[0].tv_sec = t.times[1].tv_sec = static_cast<time_t>(e.entry_mtime);
    return t;
}

// Owner, permissions and time of something opened by descriptor.
void apply_attributes_fd(int fd, const entry_header& e, uint8_t flags) {
    if (fchown(fd, e.entry_uid, e.entry_gid) != 0) { /* ignored */ }
    if (fchmod(fd, e.entry_mode & 07777) != 0) { /* ignored */ }
    if (flags & extract_restore_times) {
        timespec_pair t = entry_times(e);
        futimens(fd, t.times);
    }
}

void extract_regular(archive_reader* reader, entry_place& place) {
    const entry_header& e = reader->current_entry;
    int fd = openat(place.dir_fd, place.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    e.entry_mode & 07777);
    if (fd < 0) fatal_errno("can't open '%s'", e.entry_name);
    if (e.sparse_map) {
        // Each stretch at its place; what lies between stays a hole.
        for (size_t i = 0; i < e.sparse_count; ++i) {
            if (lseek(fd, static_cast<off_t>(e.sparse_map[i].offset), SEEK_SET) < 0)
                fatal_errno("seek failure");
            copy_fd_exact(reader->archive_fd, fd, static_cast<int64_t>(e.sparse_map[i].length));
        }
        if (ftruncate(fd, static_cast<off_t>(e.sparse_size)) != 0)
            fatal_errno("can't write '%s'", e.entry_name);
    } else {
        copy_fd_exact(reader->archive_fd, fd, static_cast<int64_t>(e.entry_size));
    }
    apply_attributes_fd(fd, e, reader->extract_flags);
    close(fd);
}

// An entry that could not be made: the reason, and the run's status.
void entry_failed(archive_reader* reader, const char* what) {
    warn_errno("can't create %s '%s'", what, reader->current_entry.entry_name);
    ++reader->entry_failures;
}

void extract_hard_link(archive_reader* reader, entry_place& place) {
    const entry_header& e = reader->current_entry;
    entry_place target;
    if (!open_place(e.link_target, false, target)) {
        entry_failed(reader, "hard link");
        return;
    }
    if (linkat(target.dir_fd, target.leaf, place.dir_fd, place.leaf, 0) != 0)
        entry_failed(reader, "hard link");
    release_place(target);
    // The link shares the target's inode: owner, mode and time stay the target's.
}

}  // namespace

struct deferred_directory {
    deferred_directory* next;
    char* name;
    dev_t device;
    ino_t inode;
    uint32_t mode;
    int64_t mtime;
    bool superseded;   // a later entry of the same directory decides
};

namespace {

void extract_directory(archive_reader* reader, entry_place& place) {
    const entry_header& e = reader->current_entry;
    // Writable and searchable by us until its contents are in.
    if (mkdirat(place.dir_fd, place.leaf, 0700) != 0 && errno != EEXIST) {
        entry_failed(reader, "directory");
        return;
    }
    // Not a directory of ours (a symbolic link, say): leave it.
    int fd = openat(place.dir_fd, place.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        entry_failed(reader, "directory");
        if (fd >= 0) close(fd);
        return;
    }
    if (fchown(fd, e.entry_uid, e.entry_gid) != 0) { /* ignored */ }
    if (fchmod(fd, (e.entry_mode & 07777) | S_IRWXU) != 0) { /* ignored */ }
    close(fd);
    auto* d = static_cast<deferred_directory*>(checked_zalloc(sizeof(deferred_directory)));
    *d = {reader->deferred_directories, checked_strdup(e.entry_name), st.st_dev, st.st_ino,
          e.entry_mode & 07777, e.entry_mtime, false};
    reader->deferred_directories = d;
}

// The directory's final mode and time, by name but only on the directory
// made then: a later entry may have put something else in its place.
void finish_directory(const deferred_directory& d, uint8_t flags) {
    entry_place place;
    if (!open_place(d.name, false, place)) return;
    int fd = openat(place.dir_fd, place.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    release_place(place);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == d.device && st.st_ino == d.inode) {
        if (fchmod(fd, d.mode) != 0) { /* ignored */ }
        if (flags & extract_restore_times) {
            struct timespec times[2] = {};
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(d.mtime);
            futimens(fd, times);
        }
    }
    close(fd);
}

void extract_symlink(archive_reader* reader, entry_place& place) {
    const entry_header& e = reader->current_entry;
    if (!e.link_target || symlinkat(e.link_target, place.dir_fd, place.leaf) != 0) {
        entry_failed(reader, "symbolic link");
        return;
    }
    if (fchownat(place.dir_fd, place.leaf, e.entry_uid, e.entry_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        /* ignored */
    }
}

void extract_node(archive_reader* reader, entry_place& place) {
    const entry_header& e = reader->current_entry;
    if (mknodat(place.dir_fd, place.leaf, e.entry_mode, e.entry_device) != 0) {
        entry_failed(reader, S_ISFIFO(e.entry_mode) ? "fifo" : "node");
        return;
    }
    struct stat st;
    if (fstatat(place.dir_fd, place.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return;
    if (fchownat(place.dir_fd, place.leaf, e.entry_uid, e.entry_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        /* ignored */
    }
    // Not by a name that may have become a symbolic link since the check.
    if (fchmodat(place.dir_fd, place.leaf, e.entry_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
        /* ignored */
    }
    if (reader->extract_flags & extract_restore_times) {
        timespec_pair t = entry_times(e);
        utimensat(place.dir_fd, place.leaf, t.times, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace

void extract_entry(archive_reader* reader) {
    const entry_header& e = reader->current_entry;
    mode_t type = e.entry_mode & S_IFMT;
    bool file_data = carries_file_data(e);
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFCHR &&
        type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK)
        fatal_message("unrecognized file type");

    entry_place place;
    if (!open_place(e.entry_name, reader->extract_flags & extract_make_parents, place)) {
        if (file_data) fatal_errno("can't open '%s'", e.entry_name);
        entry_failed(reader, type == S_IFDIR ? "directory" : "entry");
        skip_entry_data(reader);
        return;
    }
    if ((reader->extract_flags & extract_replace_existing) && type != S_IFDIR &&
        unlinkat(place.dir_fd, place.leaf, 0) != 0 && errno != ENOENT)
        fatal_errno("cannot remove old file %s", e.entry_name);

    if (file_data) {
        extract_regular(reader, place);
    } else {
        switch (type) {
        case S_IFREG: extract_hard_link(reader, place); break;
        case S_IFDIR: extract_directory(reader, place); break;
        case S_IFLNK: extract_symlink(reader, place); break;
        default: extract_node(reader, place); break;
        }
        // Only regular files carry data; anything a header claims for the
        // others is passed over.
        skip_entry_data(reader);
    }
    release_place(place);
}

void finish_extraction(archive_reader* reader) {
    // A directory stored more than once takes the attributes of its last
    // entry: the newest record of each directory, found by sorting.
    size_t count = 0;
    for (deferred_directory* d = reader->deferred_directories; d; d = d->next) ++count;
    auto** order = static_cast<deferred_directory**>(checked_alloc((count + 1) * sizeof(void*)));
    size_t n = 0;
    for (deferred_directory* d = reader->deferred_directories; d; d = d->next) order[n++] = d;
    std::stable_sort(order, order + n, [](const deferred_directory* a, const deferred_directory* b) {
        return a->device != b->device ? a->device < b->device : a->inode < b->inode;
    });
    for (size_t i = 1; i < n; ++i)
        if (order[i]->device == order[i - 1]->device && order[i]->inode == order[i - 1]->inode)
            order[i]->superseded = true;
    free(order);
    while (deferred_directory* d = reader->deferred_directories) {
        if (!d->superseded) finish_directory(*d, reader->extract_flags);
        reader->deferred_directories = d->next;
        free(d->name);
        free(d);
    }
}

namespace {

void release_list(string_list* list) {
    while (list) {
        string_list* next = list->next;
        free(list->text);
        free(list);
        list = next;
    }
}

}  // namespace

void release_archive_reader(archive_reader* reader) {
    release_list(reader->accept_names);
    release_list(reader->reject_patterns);
    release_list(reader->passed_names);
    while (deferred_directory* d = reader->deferred_directories) {
        reader->deferred_directories = d->next;
        free(d->name);
        free(d);
    }
    free(reader);
}

// ---- the decompressor child -----------------------------------------------

// The decoders write 64 to 128 KiB at a time.  In a pipe of the default
// 64 KiB every write stalls half-way until the reader has drained it, and
// the two processes take turns instead of running side by side; on a
// virtual machine the wake-ups cost more than the decoding.  A failure to
// enlarge it (an old kernel, a lowered limit) only costs that speed.
// 1 MiB (the unprivileged limit) holds several writes, so the decoder
// rarely waits for tar at all; its pages are taken only as data fills them.
constexpr int decompressor_pipe_size = 1024 * 1024;

int start_decompressor(int source_fd, int (*worker)(int source, int destination), pid_t* child) {
    int fds[2];
    checked_pipe(fds);
    fcntl(fds[1], F_SETPIPE_SZ, decompressor_pipe_size);
    fflush(stdout);   // the child must not repeat buffered output
    pid_t pid = fork();
    if (pid < 0) fatal_errno("fork failed");
    if (pid == 0) {
        close(fds[0]);
        int result = worker(source_fd, fds[1]);
        _exit(result == 0 ? 0 : 1);
    }
    close(fds[1]);
    if (child) *child = pid;
    return fds[0];
}
