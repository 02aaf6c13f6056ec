// copy_path: copies a file, a special file, a symbolic link or (with
// copy_recurse) a whole directory tree, or makes links instead of copies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/paths.h"
#include "fileutils/tree.h"
#include "fileutils/tree_open.h"

namespace {

// One side of a copy: a name below an opened directory, and the path shown
// in messages.
struct copy_end {
    int dir_fd;
    const char* name;
    const char* path;
};

// Destination directories made or entered so far, so that copying a
// directory into itself stops where the copy is reached.
struct seen_directory {
    seen_directory* next;
    uint64_t device, inode;
};
constexpr unsigned seen_bucket_count = 311;
seen_directory** seen_directories;

bool directory_was_seen(const struct stat& st) {
    if (!seen_directories) return false;
    for (seen_directory* d = seen_directories[st.st_ino % seen_bucket_count]; d; d = d->next)
        if (d->device == st.st_dev && d->inode == st.st_ino) return true;
    return false;
}

void record_directory(const struct stat& st) {
    if (directory_was_seen(st)) return;
    if (!seen_directories)
        seen_directories = static_cast<seen_directory**>(
            checked_zalloc(seen_bucket_count * sizeof(seen_directory*)));
    auto* d = static_cast<seen_directory*>(checked_alloc(sizeof(seen_directory)));
    seen_directory*& head = seen_directories[st.st_ino % seen_bucket_count];
    *d = {head, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    head = d;
}

// A copy made without copy_keep_attributes never carries set-user-id or
// set-group-id bits: whoever runs cp would otherwise hand out the
// original owner's rights under a new owner.
mode_t permission_bits(unsigned flags) { return flags & copy_keep_attributes ? 07777 : 01777; }

// Times, owner and permissions, on the open descriptor when there is one.
// Without one (a device node, FIFO or socket, already made with its final
// permissions) the mode is set again only for set-id bits, which a change of
// owner clears, and never through a symbolic link put in the node's place.
void keep_attributes_of(struct stat st, int fd, const copy_end& dst) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    int rc = fd >= 0 ? futimens(fd, times)
                     : utimensat(dst.dir_fd, dst.name, times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) warn_errno("cannot preserve %s of '%s'", "times", dst.path);
    rc = fd >= 0 ? fchown(fd, st.st_uid, st.st_gid)
                 : fchownat(dst.dir_fd, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    bool set_id = st.st_mode & (S_ISUID | S_ISGID);
    if (rc != 0) {
        st.st_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        warn_errno("cannot preserve %s of '%s'", "ownership", dst.path);
    }
    if (fd >= 0)
        rc = fchmod(fd, st.st_mode & 07777);
    else
        rc = set_id ? fchmodat(dst.dir_fd, dst.name, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) : 0;
    if (rc != 0) warn_errno("cannot preserve %s of '%s'", "permissions", dst.path);
}

int copy_at(const copy_end& src, const copy_end& dst, unsigned flags);

int copy_directory(const copy_end& src, const struct stat& st, const copy_end& dst,
                   bool dst_exists, struct stat dst_st, unsigned flags) {
    if (!(flags & copy_recurse)) {
        warn_message("omitting directory '%s'", src.path);
        return -1;
    }
    if (directory_was_seen(st)) {
        warn_message("recursion detected, omitting directory '%s'", src.path);
        return -1;
    }
    mode_t old_mask = umask(0);
    umask(old_mask);
    if (dst_exists) {
        if (!S_ISDIR(dst_st.st_mode)) {
            warn_message("target '%s' is not a directory", dst.path);
            return -1;
        }
    } else {
        mode_t mode = (st.st_mode & permission_bits(flags) &
                       ~(flags & copy_keep_attributes ? 0 : old_mask)) | 0700;
        umask(0);
        int rc = mkdirat(dst.dir_fd, dst.name, mode);
        umask(old_mask);
        if (rc != 0) {
            warn_errno("cannot create directory '%s'", dst.path);
            return -1;
        }
        if (fstatat(dst.dir_fd, dst.name, &dst_st, AT_SYMLINK_NOFOLLOW) != 0) {
            warn_errno("cannot stat '%s'", dst.path);
            return -1;
        }
    }
    record_directory(dst_st);

    int src_fd =
        open_seen_directory(src.dir_fd, src.name, src.path, &st, flags & copy_follow_links);
    if (src_fd < 0) return -1;
    int dst_fd = open_seen_directory(dst.dir_fd, dst.name, dst.path, &dst_st, false);
    if (dst_fd < 0) {
        close(src_fd);
        return -1;
    }
    DIR* dir = fdopendir(src_fd);
    if (!dir) {
        warn_errno("can't open '%s'", src.path);
        close(src_fd);
        close(dst_fd);
        return -1;
    }
    int status = 0;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (is_dot_entry(name)) continue;
        char* src_path = join_path(src.path, name);
        char* dst_path = join_path(dst.path, name);
        if (copy_at({src_fd, name, src_path}, {dst_fd, name, dst_path}, flags) < 0) status = -1;
        free(src_path);
        free(dst_path);
    }
    closedir(dir);

    if (!dst_exists && fchmod(dst_fd, st.st_mode & permission_bits(flags) & ~old_mask) != 0)
        warn_errno("cannot preserve %s of '%s'", "permissions", dst.path);
    if (flags & copy_keep_attributes) keep_attributes_of(st, dst_fd, dst);
    close(dst_fd);
    return status;
}

int copy_regular(const copy_end& src, const struct stat& st, const copy_end& dst,
                 bool dst_exists, const struct stat& dst_st, unsigned flags) {
    int in = openat(src.dir_fd, src.name,
                    O_RDONLY | O_CLOEXEC | (flags & copy_follow_links ? 0 : O_NOFOLLOW));
    if (in < 0) {
        warn_errno("can't open '%s'", src.path);
        return -1;
    }
    struct stat opened;
    if (fstat(in, &opened) != 0 || !same_file(opened, st)) {
        warn_message("can't open '%s': %s", src.path, "replaced while in use");
        close(in);
        return -1;
    }
    // Created without set-id bits even with copy_keep_attributes: until the owner
    // is set the new file belongs to whoever runs cp, so the bits come back
    // only with the final mode.
    mode_t mode = st.st_mode & 01777;
    // An existing file or link is never written through unless the caller
    // asked for a plain overwrite of a file that is not a link.
    bool exclusive =
        !dst_exists || (flags & (copy_ask_first | copy_recurse)) || S_ISLNK(dst_st.st_mode);
    int out = openat(dst.dir_fd, dst.name,
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC),
                     mode);
    if (out < 0) {
        // Nothing was there to replace: a plain failure, not a question.
        if (!dst_exists && errno != EEXIST) {
            warn_errno("can't open '%s'", dst.path);
            close(in);
            return -1;
        }
        int asked = ask_to_replace_at(dst.dir_fd, dst.name, dst.path, flags);
        if (asked <= 0) {
            close(in);
            return asked;
        }
        out = openat(dst.dir_fd, dst.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (out < 0) {
            warn_errno("can't open '%s'", dst.path);
            close(in);
            return -1;
        }
    }
    int status = copy_fd(in, out, 0) < 0 ? -1 : 0;
    if (flags & copy_keep_attributes) keep_attributes_of(st, out, dst);
    if (close(out) != 0) {
        warn_errno("cannot close '%s'", dst.path);
        status = -1;
    }
    close(in);
    return status;
}

int copy_special(const copy_end& src, const struct stat& st, const copy_end& dst,
                 bool dst_exists, unsigned flags) {
    if (dst_exists) {
        int asked = ask_to_replace_at(dst.dir_fd, dst.name, dst.path, flags);
        if (asked <= 0) return asked;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
        S_ISSOCK(st.st_mode)) {
        mode_t mode = (st.st_mode & S_IFMT) | (st.st_mode & permission_bits(flags));
        // With copy_keep_attributes the node gets its final permissions at once.
        mode_t old_mask = flags & copy_keep_attributes ? umask(0) : 0;
        int rc = mknodat(dst.dir_fd, dst.name, mode, st.st_rdev);
        if (flags & copy_keep_attributes) umask(old_mask);
        if (rc != 0) {
            warn_errno("cannot create '%s'", dst.path);
            return -1;
        }
    } else if (S_ISLNK(st.st_mode)) {
        char* target = read_link_at(src.dir_fd, src.name);
        if (!target) {
            warn_message("%s: cannot read link (not a symlink?)", src.path);
            return -1;
        }
        int rc = symlinkat(target, dst.dir_fd, dst.name);
        free(target);
        if (rc != 0) {
            warn_errno("cannot create symlink '%s'", dst.path);
            return -1;
        }
        if ((flags & copy_keep_attributes) &&
            fchownat(dst.dir_fd, dst.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            warn_errno("cannot preserve %s of '%s'", "ownership", dst.path);
        return 0;
    } else {
        warn_message("unrecognized file '%s' with mode %x", src.path,
                     static_cast<unsigned>(st.st_mode));
        return -1;
    }
    if (flags & copy_keep_attributes) keep_attributes_of(st, -1, dst);
    return 0;
}

int make_link(const copy_end& src, const copy_end& dst, unsigned flags) {
    auto link_once = [&] {
        return flags & copy_as_symlink ? symlinkat(src.path, dst.dir_fd, dst.name)
                                    : linkat(src.dir_fd, src.name, dst.dir_fd, dst.name, 0);
    };
    if (link_once() == 0) return 0;
    if (errno == EEXIST) {
        int asked = ask_to_replace_at(dst.dir_fd, dst.name, dst.path, flags);
        if (asked <= 0) return asked;
        if (link_once() == 0) return 0;
    }
    warn_errno("cannot create link '%s'", dst.path);
    return -1;
}

int copy_at(const copy_end& src, const copy_end& dst, unsigned flags) {
    bool linking = flags & (copy_as_hard_link | copy_as_symlink);
    struct stat st;
    int no_follow = flags & copy_follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fstatat(src.dir_fd, src.name, &st, no_follow) != 0) {
        if (linking) return make_link(src, dst, flags);
        warn_errno("cannot stat '%s'", src.path);
        return -1;
    }
    struct stat dst_st{};
    bool dst_exists = fstatat(dst.dir_fd, dst.name, &dst_st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!dst_exists && errno != ENOENT) {
        warn_errno("cannot stat '%s'", dst.path);
        return -1;
    }
    if (dst_exists && same_file(st, dst_st)) {
        warn_message("'%s' and '%s' are the same file", src.path, dst.path);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return copy_directory(src, st, dst, dst_exists, dst_st, flags);
    if (linking) return make_link(src, dst, flags);
    if (S_ISREG(st.st_mode)) return copy_regular(src, st, dst, dst_exists, dst_st, flags);
    return copy_special(src, st, dst, dst_exists, flags);
}

}  // namespace

int copy_path(const char* source, const char* destination, unsigned flags) {
    return copy_at({AT_FDCWD, source, source}, {AT_FDCWD, destination, destination}, flags);
}
