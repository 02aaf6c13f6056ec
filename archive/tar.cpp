// tar: create, list and extract ustar archives with long-name entries,
// plain or through gzip, bzip2 and (for reading) compress.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/bunzip2.h"
#include "archive/extract.h"
#include "archive/gunzip.h"
#include "archive/tar_header.h"
#include "archive/tar_reader.h"
#include "archive/uncompress.h"
#include "core/applets.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/users.h"
#include "fileutils/tree.h"
#include "transfer/headcheck.h"

namespace {

// Twelve octal digits carry 36 bits, so 2^36 - 1 is the largest size that fits. write_entry_header
// stops the run at this value and above, because format_octal_field keeps just the last digits and
// would store a wrong size.
constexpr uint64_t max_stored_size = 1ULL << 36;   // the size field's 12 octal digits

pid_t decompressor_pid = -1;
// Carries a decoder's failure from read_through to the exit status in tar_main, since the open
// functions return 1 either way.
bool decompressor_failed;

// read_tar_header handles one whole entry per call, through the reader's callbacks, and returns
// nonzero at the end of the archive, so the loop needs no body.
void read_all_headers(archive_reader* reader) {
    while (read_tar_header(reader) == 0) {
    }
}

// Puts a decoder between the archive and the header reader, then reads the plain stream to its
// end. The exit code is collected last: a decoder still blocked on a full pipe could not finish if
// it were waited for earlier.
void read_through(archive_reader* reader, int (*worker)(int, int)) {
    // The reader now gets a pipe, so this replaces the seeking that tar_main may have chosen for a
    // regular file.
    reader->skip_bytes = skip_by_reading;
    reader->archive_fd = start_decompressor(reader->archive_fd, worker, &decompressor_pid);
    // Header alignment is computed from this offset modulo 512, so it has to count plain bytes
    // from the start of the decoded stream.
    reader->archive_offset = 0;
    read_all_headers(reader);
    // The whole plain stream has been read; a decoder that found the stream
    // corrupt (a bad check value, say) still makes the run fail.
    if (wait_for_exit_code(decompressor_pid) != 0) decompressor_failed = true;
}

int open_gzip_stream(archive_reader* reader) {
    unsigned char magic[2];
    // These two bytes are consumed here, so gunzip_stream starts just after them.
    if (read_all(reader->archive_fd, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
        fatal_message("invalid gzip magic");
    read_through(reader, gunzip_stream);
    return 1;
}

int open_bzip2_stream(archive_reader* reader) {
    // Nothing is read beforehand: unlike the gzip and compress workers, this one gets the stream
    // from its very first byte.
    read_through(reader, bunzip2_stream);
    return 1;
}

int open_compress_stream(archive_reader* reader) {
    unsigned char first = read_one_byte(reader->archive_fd);
    unsigned char second = read_one_byte(reader->archive_fd);
    if (first != 0x1f || second != 0x9d) fatal_message("invalid magic");
    read_through(reader, uncompress_stream);
    return 1;
}

// ---- writing --------------------------------------------------------------

struct hard_link_record {
    hard_link_record* next;
    // Device and inode together identify a file; an inode number alone can recur on another file
    // system.
    dev_t device;
    ino_t inode;
    nlink_t links;
    // An owned copy of the name under which the file was first stored; freed at the end of
    // write_tar_archive.
    char* name;
};

struct writer_state {
    // With a compressor running, this same number refers to the pipe leading into it, so the
    // writing code needs no special case.
    int archive_fd;
    // Identifies the archive file itself, so that write_entry can leave it out when the walk comes
    // across it.
    struct stat archive_status;
    int verbose;
    bool follow;
    const string_list* exclude;
    hard_link_record* hard_link_seen;
};

// Must be the last step on a block, since any byte changed afterwards would make the checksum
// wrong.
void finish_header_block(int fd, unsigned char* block) {
    // The eight bytes include the literal's NUL. This is the old GNU form of the magic, for which
    // decode_tar_block reads no prefix field.
    memcpy(block + tar_magic, "ustar  ", 8);
    memset(block + tar_checksum, ' ', 8);
    // The largest possible sum, about 512 * 255 = 130560, is 0377000 in octal. Its leading zero
    // makes format_octal_field write six digits and a NUL, and the eighth byte keeps its blank.
    format_octal_field(block + tar_checksum, 7, tar_checksum_unsigned(block));
    checked_write(fd, block, tar_block_size);
}

void write_padding(int fd, uint64_t size) {
    static const unsigned char zeros[tar_block_size] = {};
    // A size of 1000 leaves 488 bytes in the last block, so 24 zeros follow; a size of 1024 needs
    // none.
    size_t partial = size % tar_block_size;
    if (partial) checked_write(fd, zeros, tar_block_size - partial);
}

// Writes an extra entry whose data is the full text, to be placed directly before the header it
// belongs to. The reader keeps an 'L' text as the name and a 'K' text as the link target of the
// next entry.
void write_long_name(int fd, const char* text, char typeflag, bool directory) {
    unsigned char block[tar_block_size] = {};
    strcpy(reinterpret_cast<char*>(block), "././@LongLink");
    size_t len = strlen(text);
    // Counts the NUL and, for a directory, the slash. A directory name of 120 characters gives 122
    // bytes of data and 390 of padding.
    size_t size = len + 1 + (directory ? 1 : 0);
    format_octal_field(block + tar_mode, 8, 0);
    format_octal_field(block + tar_uid, 8, 0);
    format_octal_field(block + tar_gid, 8, 0);
    format_octal_field(block + tar_size, 12, size);
    format_octal_field(block + tar_mtime, 12, 0);
    block[tar_typeflag] = static_cast<unsigned char>(typeflag);
    finish_header_block(fd, block);
    checked_write(fd, text, len);
    // The terminating NUL comes from the literal itself: two bytes for "/" and one for the empty
    // string.
    checked_write(fd, directory ? "/" : "", directory ? 2 : 1);
    write_padding(fd, size);
}

// Copies no terminator: a text that fills the field has none, and a shorter one relies on the
// caller having zeroed the block. Longer texts are cut.
void put_text_field(unsigned char* field, size_t width, const char* text) {
    size_t len = strnlen(text, width);
    memcpy(field, text, len);
}

// 1 when the header (and any long-name entries before it) was written.
int write_entry_header(writer_state& w, const char* stored, const char* path,
                       const struct stat& st, const char* hard_link_to) {
    unsigned char block[tar_block_size] = {};
    bool directory = S_ISDIR(st.st_mode) && !hard_link_to;
    size_t len = strlen(stored);
    put_text_field(block + tar_name, 100, stored);
    // A directory name of exactly 99 characters gets its slash in the field's last byte, which
    // then also triggers the long-name entry below.
    if (directory && len <= 99) block[tar_name + len] = '/';
    format_octal_field(block + tar_mode, 8, st.st_mode & 07777);
    format_octal_field(block + tar_uid, 8, st.st_uid);
    format_octal_field(block + tar_gid, 8, st.st_gid);
    // Stays zero for everything but a regular file stored with its contents; hard links, symlinks,
    // directories and nodes have no data after the header.
    format_octal_field(block + tar_size, 12, 0);
    format_octal_field(block + tar_mtime, 12, static_cast<uint64_t>(st.st_mtime));
    copy_text_bounded(reinterpret_cast<char*>(block + tar_user_name), cached_user_name(st.st_uid),
                      32);
    copy_text_bounded(reinterpret_cast<char*>(block + tar_group_name),
                      cached_group_name(st.st_gid), 32);

    char* symlink_target = nullptr;
    char flag;
    // Tested before the file type, because the status of a further link still describes the
    // original file and would otherwise announce its data a second time.
    if (hard_link_to) {
        flag = '1';
        if (strlen(hard_link_to) > 100) write_long_name(w.archive_fd, hard_link_to, 'K', false);
        put_text_field(block + tar_linkname, 100, hard_link_to);
    } else if (S_ISLNK(st.st_mode)) {
        symlink_target = read_link_alloc(path);
        // Giving up here is harmless to the archive, as no block of this entry has been written
        // yet.
        if (!symlink_target) return 0;
        flag = '2';
        if (strlen(symlink_target) > 100)
            write_long_name(w.archive_fd, symlink_target, 'K', false);
        put_text_field(block + tar_linkname, 100, symlink_target);
        free(symlink_target);
    } else if (directory) {
        flag = '5';
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        flag = S_ISCHR(st.st_mode) ? '3' : '4';
        format_octal_field(block + tar_major, 8, major(st.st_rdev));
        format_octal_field(block + tar_minor, 8, minor(st.st_rdev));
    } else if (S_ISFIFO(st.st_mode)) {
        flag = '6';
    } else if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) >= max_stored_size)
            fatal_message("cannot store file '%s' of size %lld, aborting", path,
                          static_cast<long long>(st.st_size));
        flag = '0';
        format_octal_field(block + tar_size, 12, static_cast<uint64_t>(st.st_size));
    } else {
        warn_message("%s: unknown file type", path);
        return 0;
    }
    block[tar_typeflag] = static_cast<unsigned char>(flag);
    // The last byte is set for names of 100 characters or more and for a 99-character directory
    // with its slash. The long-name entry has to precede the header it describes.
    if (block[tar_name + 99] != '\0') write_long_name(w.archive_fd, stored, 'L', directory);
    finish_header_block(w.archive_fd, block);
    if (w.verbose) {
        // When the archive itself goes to standard output, the listing moves to standard error so
        // that it does not mix with the blocks.
        FILE* out = w.archive_fd == 1 ? stderr : stdout;
        fprintf(out, "%s%s\n", stored, directory ? "/" : "");
        if (out == stderr) fflush(stderr);
    }
    return 1;
}

// A shell-style match of the stored name from its start or from the start
// of any later component; "*" does not cross "/" and leading components
// suffice.
bool excluded(const string_list* patterns, const char* stored) {
    for (const string_list* p = patterns; p; p = p->next) {
        const char* pattern = p->text;
        if (pattern[0] == '/') {
            if (fnmatch(pattern, stored, FNM_PATHNAME | FNM_LEADING_DIR) == 0) return true;
            continue;
        }
        // Tries the pattern at each component in turn: "build" fails on "src/build/a.o" but
        // matches the rest, "build/a.o", since a leading directory is enough.
        for (const char* start = stored; start;) {
            if (fnmatch(pattern, start, FNM_PATHNAME | FNM_LEADING_DIR) == 0) return true;
            start = strchr(start, '/');
            if (start) ++start;
        }
    }
    return false;
}

// How write_entry reaches the state of the run, as walk_tree is given a null user pointer; it must
// be set before the walk starts.
writer_state* current_writer;

// Stores one file met by the walk. Returns 0 on failure, 2 for an excluded name, and 1 when the
// file was stored or deliberately passed over.
int write_entry(const char* path, const struct stat* status, void*, int) {
    writer_state& w = *current_writer;
    const struct stat& st = *status;
    const char* stored = path;
    if (*stored == '/') {
        warn_leading_slash_once();
        // "//etc/hosts" is stored as "etc/hosts", while path keeps its slashes for reading links
        // and for messages. For the root directory nothing remains, and no entry is written.
        stored += strspn(stored, "/");
    }
    if (!*stored) return 1;
    if (S_ISSOCK(st.st_mode)) {
        warn_message("%s: socket ignored", path);
        return 1;
    }
    const char* hard_link_to = nullptr;
    // Directories are left out because their link count also includes the entries of their
    // subdirectories on many file systems.
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode)) {
        for (hard_link_record* r = w.hard_link_seen; r; r = r->next)
            if (r->device == st.st_dev && r->inode == st.st_ino) hard_link_to = r->name;
    }
    // Storing the archive in itself would mean reading a file that grows with each block written.
    if (st.st_dev == w.archive_status.st_dev && st.st_ino == w.archive_status.st_ino) {
        warn_message("%s: file is the archive; skipping", path);
        return 1;
    }
    if (excluded(w.exclude, stored)) return 2;

    int fd = -1;
    // Opened before the header is written: once a header announces data, a file that cannot be
    // opened would leave the archive out of step.
    if (S_ISREG(st.st_mode) && !hard_link_to) {
        // Unless links are followed, O_NOFOLLOW makes the open fail if the name has become a
        // symlink since its status was taken.
        fd = openat(walk_position.dir_fd, walk_position.name,
                    O_RDONLY | O_CLOEXEC | (w.follow ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            warn_errno("can't open '%s'", path);
            return 0;
        }
    }
    if (!write_entry_header(w, stored, path, st, hard_link_to)) {
        if (fd >= 0) close(fd);
        return 0;
    }
    if (fd >= 0) {
        // The header has already announced st_size bytes, so the copy goes by that count and not
        // by the file's current end.
        copy_fd_exact(fd, w.archive_fd, st.st_size);
        close(fd);
        write_padding(w.archive_fd, static_cast<uint64_t>(st.st_size));
    }
    // Later links to this file refer to it only once it is in the archive.
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !hard_link_to) {
        auto* r = static_cast<hard_link_record*>(checked_zalloc(sizeof(hard_link_record)));
        *r = {w.hard_link_seen, st.st_dev, st.st_ino, st.st_nlink, checked_strdup(stored)};
        w.hard_link_seen = r;
    }
    return 1;
}

// Starts the compressor with the archive as its output and makes the
// archive descriptor number the way into it; returns its pid.
pid_t start_compressor(int archive_fd, const char* program) {
    int data[2];
    // Both ends close at the exec: the child keeps only its standard input.
    if (pipe2(data, O_CLOEXEC) != 0) fatal_errno("can't create pipe");
    // If the compressor dies early, writing to the pipe then fails with an error instead of
    // killing this process.
    signal(SIGPIPE, SIG_IGN);
    // With the archive on standard output, descriptor 1 is about to become the pipe; text still
    // buffered would end up in the compressed data.
    fflush(stdout);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-f"), nullptr};
    pid_t pid = spawn_program(argv, {data[0], archive_fd});
    if (pid < 0) fatal_errno("cannot exec %s", program);
    // The compressor must hold the sole read end, or its death would go unnoticed by writes to the
    // pipe.
    close(data[0]);
    move_fd(data[1], archive_fd);
    return pid;
}

int write_tar_archive(int archive_fd, int verbose, bool follow, const string_list* names,
                      const string_list* exclude, const char* compressor) {
    writer_state w{};
    w.archive_fd = archive_fd;
    w.verbose = verbose;
    w.follow = follow;
    w.exclude = exclude;
    // The archive keeps the mode it was created with (0666 less the mask).
    if (fstat(archive_fd, &w.archive_status) != 0) fatal_errno("cannot stat tar file");
    // Comes after the fstat above, since from here on the descriptor may be a pipe and would no
    // longer identify the archive file.
    pid_t child = compressor ? start_compressor(archive_fd, compressor) : -1;
    current_writer = &w;

    bool failed = false;
    unsigned flags = walk_recurse | (follow ? unsigned(walk_follow_all) : 0u);
    for (const string_list* n = names; n; n = n->next)
        if (!walk_tree(n->text, flags, write_entry, write_entry, nullptr, 0)) failed = true;

    static const unsigned char end_blocks[2 * tar_block_size] = {};
    // Two zero blocks end the archive, and the reader stops at the second in a row. They are
    // written even after failures, so the entries that were stored remain readable.
    checked_write(archive_fd, end_blocks, sizeof end_blocks);
    // Closing gives the compressor its end of input, so it must come before the wait below, or
    // both processes would wait for each other.
    close(archive_fd);
    if (failed) warn_message("error exit delayed from previous errors");
    while (hard_link_record* r = w.hard_link_seen) {
        w.hard_link_seen = r->next;
        free(r->name);
        free(r);
    }
    if (child > 0) {
        int status = wait_for_exit_code(child);
        if (status == -1) warn_errno("waitpid");
        if (status != 0) failed = true;
    }
    return failed ? 1 : 0;
}

// ---- the applet -----------------------------------------------------------

constexpr char tar_option_string[] = "txC:f:OpvkchjT:X:zZ";
constexpr auto opt_extract = option_bit(tar_option_string, 'x');
constexpr auto opt_dir = option_bit(tar_option_string, 'C');
constexpr auto opt_stdout = option_bit(tar_option_string, 'O');
constexpr auto opt_keep = option_bit(tar_option_string, 'k');
constexpr auto opt_create = option_bit(tar_option_string, 'c');
constexpr auto opt_follow = option_bit(tar_option_string, 'h');
constexpr auto opt_bzip2 = option_bit(tar_option_string, 'j');
constexpr auto opt_gzip = option_bit(tar_option_string, 'z');
constexpr auto opt_compress = option_bit(tar_option_string, 'Z');

// Trims one slash in place and returns the same pointer; "/" alone is kept. Names then compare
// equal to entry names, from which the reader strips trailing slashes too.
char* without_trailing_slash(char* name) {
    size_t len = strlen(name);
    if (len > 1 && name[len - 1] == '/') name[len - 1] = '\0';
    return name;
}

// Each line of each file, without its line end, as one list entry.
string_list* lines_of_files(const string_list* files) {
    string_list* out = nullptr;
    for (const string_list* f = files; f; f = f->next) {
        FILE* in = checked_fopen(f->text, "r");
        while (char* line = read_stream_line(in)) append_to_list(&out, without_trailing_slash(line));
        fclose(in);
    }
    return out;
}

// The nodes of a list whose texts are not its own.
void release_nodes(string_list* list) {
    while (list) {
        // Fetched before the node is freed.
        string_list* next = list->next;
        free(list);
        list = next;
    }
}

bool accounted_for(const archive_reader* reader, const char* name) {
    // A requested name that the exclusion patterns cover was left out on purpose and is not
    // reported as missing.
    if (match_any_pattern(reader->reject_patterns, name)) return true;
    for (const string_list* p = reader->passed_names; p; p = p->next)
        if (fnmatch(p->text, name, 0) == 0) return true;
    return false;
}

}  // namespace

int tar_main(int argc, char** argv) {
    (void)argc;
    archive_reader* reader = new_archive_reader();
    char* directory = nullptr;
    char* archive_name = const_cast<char*>("-");
    string_list* include_files = nullptr;
    string_list* exclude_files = nullptr;
    int list_count = 0, verbose_count = 0;
    uint32_t opts = parse_command_options(argv, tar_option_string,
                                          "--:tt:vv:?:X::T::c:t:x:c--tx:t--cx:x--ct", &directory,
                                          &archive_name, &include_files, &exclude_files,
                                          &list_count, &verbose_count);
    // Both options add to the level of detail: a single t or v lists names, while two in any
    // combination give the verbose listing.
    int count = list_count + verbose_count;
    if (count == 1) reader->list_action = list_names;
    if (count >= 2) reader->list_action = list_verbose;
    if (opts & opt_extract) reader->data_action = extract_entry;
    // Placed after the extract test so that writing to standard output wins when both options are
    // given.
    if (opts & opt_stdout) reader->data_action = entry_to_stdout;
    if (opts & opt_keep) reader->extract_flags &= ~extract_replace_existing;
    int (*open_stream)(archive_reader*) = nullptr;
    if (opts & opt_gzip) open_stream = open_gzip_stream;
    if (opts & opt_bzip2) open_stream = open_bzip2_stream;
    if (opts & opt_compress) open_stream = open_compress_stream;

    // Both sets of list files are read before the change of directory further down, so their names
    // are relative to the starting directory.
    reader->reject_patterns = lines_of_files(exclude_files);
    reader->accept_names = lines_of_files(include_files);
    char** operand = argv + optind;
    if (*operand && (*operand)[0] == '-') ++operand;
    // Operands join the names from the list files. Each is duplicated so that the list holds
    // allocated texts throughout and trimming leaves argv alone.
    for (; *operand; ++operand)
        append_to_list(&reader->accept_names, without_trailing_slash(checked_strdup(*operand)));
    release_nodes(include_files);
    release_nodes(exclude_files);
    if (reader->accept_names || reader->reject_patterns) reader->entry_filter = match_entry_filter;

    bool to_stdio = strcmp(archive_name, "-") == 0;
    int fd;
    if (opts & opt_create) {
        // Checked before the open, whose O_TRUNC would already have emptied an existing archive.
        if (!reader->accept_names) fatal_message("empty archive");
        fd = to_stdio ? 1 : checked_open(archive_name, O_WRONLY | O_CREAT | O_TRUNC);
    } else {
        fd = to_stdio ? 0 : checked_open(archive_name, O_RDONLY);
        struct stat st;
        // Pipes and devices named with -f cannot seek: read past their data.
        bool seekable = !to_stdio && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        reader->skip_bytes = seekable ? skip_by_seek : skip_by_reading;
    }
    reader->archive_fd = fd;
    // The archive is open by now, so its name is relative to the starting directory, while the
    // entries are read or created below the new one.
    if (opts & opt_dir) checked_chdir(directory);

    if (opts & opt_create) {
        const char* compressor = (opts & opt_bzip2) ? "bzip2" : (opts & opt_gzip) ? "gzip" : nullptr;
        // When creating, the accepted names are the paths to walk, not a filter on entries.
        int status = write_tar_archive(fd, verbose_count + list_count, opts & opt_follow,
                                       reader->accept_names, reader->reject_patterns, compressor);
        release_archive_reader(reader);
        return status;
    }
    if (open_stream)
        open_stream(reader);
    else
        read_all_headers(reader);
    finish_extraction(reader);
    // Can be decided only after the whole archive has been read, when the list of passed names is
    // complete.
    for (const string_list* n = reader->accept_names; n; n = n->next)
        if (!accounted_for(reader, n->text)) fatal_message("%s: not found in archive", n->text);
    int status = decompressor_failed ? 1 : 0;
    // Counts entries the reader had to give up, such as sparse files in an unsupported format;
    // later entries were still processed, but the exit status becomes 1.
    if (reader->entry_failures) {
        warn_message("error exit delayed from previous errors");
        status = 1;
    }
    release_archive_reader(reader);
    return status;
}
