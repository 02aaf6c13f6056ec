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
#include "archive/uncompress.h"
#include "core/applets.h"
#include "core/convert.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "fileutils/tree.h"
#include "transfer/headcheck.h"

namespace {

// Long names and link targets are texts, not data: anything larger is a
// corrupt archive.
constexpr uint64_t long_name_limit = 64 * 1024;
constexpr uint64_t max_stored_size = 1ULL << 36;   // the size field's 12 octal digits
// The records of one extended header ("x"), read whole.
constexpr uint64_t extended_header_limit = 1024 * 1024;

// State of one run.
bool zero_block_seen;
char* pending_long_name;
char* pending_long_link;
bool leading_slash_warned;
pid_t decompressor_pid = -1;
bool decompressor_failed;

void warn_leading_slash_once() {
    if (leading_slash_warned) return;
    leading_slash_warned = true;
    warn_message("removing leading '/' from member names");
}

// Names are kept relative: leading slashes go (with a warning, once).
char* strip_leading_slashes(char* name) {
    if (name[0] != '/') return name;
    warn_leading_slash_once();
    size_t skip = strspn(name, "/");
    memmove(name, name + skip, strlen(name + skip) + 1);
    return name;
}

bool has_dot_dot_component(const char* name) {
    for (const char* p = name; *p;) {
        const char* end = strchrnul(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// ---- reading --------------------------------------------------------------

void align_to_block(archive_reader* reader) {
    uint64_t partial = reader->archive_offset % tar_block_size;
    if (partial == 0) return;
    reader->skip_bytes(reader, tar_block_size - partial);
    reader->archive_offset += tar_block_size - partial;
}

void drop_to_end(int fd) {
    unsigned char block[tar_block_size];
    while (read_all(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
    }
}

char* read_long_text(archive_reader* reader, uint64_t size) {
    if (size > long_name_limit) fatal_message("long name of %llu bytes in tar header",
                                              static_cast<unsigned long long>(size));
    char* text = static_cast<char*>(checked_zalloc(size + 1));
    read_exact(reader->archive_fd, text, size);
    return text;
}

// ---- POSIX extended headers -----------------------------------------------

constexpr size_t sparse_chunk_limit = 1 << 18;

[[noreturn]] void bad_sparse_map() { fatal_message("corrupted sparse map in tar header"); }

// Room for one more chunk.
sparse_chunk& next_sparse_chunk(sparse_chunk*& map, size_t& count, size_t& capacity) {
    if (count == capacity) {
        if (capacity >= sparse_chunk_limit) bad_sparse_map();
        capacity = capacity ? capacity * 2 : 32;
        map = static_cast<sparse_chunk*>(checked_realloc(map, capacity * sizeof(sparse_chunk)));
    }
    map[count] = {};
    return map[count++];
}

// Values of an "x" header for the entry that follows it.
struct extended_values {
    char* path;
    char* linkpath;
    bool has_size, has_mtime, has_uid, has_gid;
    uint64_t size;
    int64_t mtime;
    uint32_t uid, gid;
    // GNU.sparse.* keys: a sparse file.  Versions 0.0 and 0.1 carry the map
    // here, 1.0 at the start of the entry's data.
    bool sparse;
    int64_t sparse_major, sparse_minor;   // -1 when not given
    bool has_sparse_size;
    uint64_t sparse_size;
    sparse_chunk* sparse_map;
    size_t sparse_count, sparse_capacity;
    bool sparse_length_due;               // an offset waits for its numbytes
    char* sparse_name;
};
extended_values pending_extended;

void clear_extended(extended_values& x) {
    free(x.path);
    free(x.linkpath);
    free(x.sparse_name);
    free(x.sparse_map);
    x = {};
    x.sparse_major = x.sparse_minor = -1;
}

[[noreturn]] void bad_extended_header() { fatal_message("invalid tar extended header"); }

// Decimal digits only, at most `max`.
uint64_t extended_number(const char* text, uint64_t max) {
    if (!*text) bad_extended_header();
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > (max - (*p - '0')) / 10) bad_extended_header();
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    return v;
}

// Seconds, maybe negative, maybe with a fraction (dropped towards the past).
int64_t extended_time(char* text) {
    bool negative = *text == '-';
    char* digits = text + negative;
    char* dot = strchr(digits, '.');
    bool fraction = false;
    if (dot) {
        for (char* p = dot + 1; *p; ++p) {
            if (*p < '0' || *p > '9') bad_extended_header();
            fraction |= *p != '0';
        }
        *dot = '\0';
    }
    int64_t v = static_cast<int64_t>(extended_number(digits, INT64_MAX));
    if (!negative) return v;
    if (fraction && v == INT64_MAX) bad_extended_header();
    return -v - (fraction ? 1 : 0);
}

char* extended_name(const char* value, size_t length) {
    if (memchr(value, '\0', length)) bad_extended_header();
    return length ? checked_strdup(value) : nullptr;   // empty: the header's own field
}

void apply_sparse_record(extended_values& x, const char* key, char* value, size_t length) {
    x.sparse = true;
    if (strcmp(key, "name") == 0) {
        free(x.sparse_name);
        x.sparse_name = extended_name(value, length);
    } else if (strcmp(key, "major") == 0 || strcmp(key, "minor") == 0) {
        (key[1] == 'a' ? x.sparse_major : x.sparse_minor) =
            static_cast<int64_t>(extended_number(value, INT32_MAX));
    } else if (strcmp(key, "realsize") == 0 || strcmp(key, "size") == 0) {
        x.has_sparse_size = true;
        x.sparse_size = extended_number(value, INT64_MAX);
    } else if (strcmp(key, "offset") == 0) {   // version 0.0: pairs of records
        if (x.sparse_length_due) bad_extended_header();
        next_sparse_chunk(x.sparse_map, x.sparse_count, x.sparse_capacity).offset =
            extended_number(value, INT64_MAX);
        x.sparse_length_due = true;
    } else if (strcmp(key, "numbytes") == 0) {
        if (!x.sparse_length_due) bad_extended_header();
        x.sparse_map[x.sparse_count - 1].length = extended_number(value, INT64_MAX);
        x.sparse_length_due = false;
    } else if (strcmp(key, "map") == 0) {   // version 0.1: offset,length,...
        x.sparse_count = 0;
        char* save = nullptr;
        size_t n = 0;
        for (char* field = strtok_r(value, ",", &save); field; field = strtok_r(nullptr, ",", &save), ++n) {
            uint64_t v = extended_number(field, INT64_MAX);
            if (n % 2 == 0)
                next_sparse_chunk(x.sparse_map, x.sparse_count, x.sparse_capacity).offset = v;
            else
                x.sparse_map[x.sparse_count - 1].length = v;
        }
        if (n % 2) bad_extended_header();
    }
}

void apply_extended_record(extended_values& x, const char* key, char* value, size_t length) {
    if (strcmp(key, "path") == 0) {
        free(x.path);
        x.path = extended_name(value, length);
    } else if (strcmp(key, "linkpath") == 0) {
        free(x.linkpath);
        x.linkpath = extended_name(value, length);
    } else if (strcmp(key, "size") == 0) {
        x.has_size = length != 0;
        if (length) x.size = extended_number(value, INT64_MAX);
    } else if (strcmp(key, "mtime") == 0) {
        x.has_mtime = length != 0;
        if (length) x.mtime = extended_time(value);
    } else if (strcmp(key, "uid") == 0 || strcmp(key, "gid") == 0) {
        bool& has = key[0] == 'u' ? x.has_uid : x.has_gid;
        has = length != 0;
        if (length) (key[0] == 'u' ? x.uid : x.gid) = static_cast<uint32_t>(extended_number(value, UINT32_MAX));
    } else if (strncmp(key, "GNU.sparse.", 11) == 0) {
        apply_sparse_record(x, key + 11, value, length);
    }
}

// Records "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
void parse_extended_records(char* data, size_t size, extended_values& x) {
    size_t at = 0;
    while (at < size) {
        size_t length = 0, i = at;
        for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
            length = length * 10 + static_cast<size_t>(data[i] - '0');
            if (length > size) bad_extended_header();
        }
        if (i == at || i >= size || data[i] != ' ' || length > size - at) bad_extended_header();
        char* key = data + i + 1;
        char* end = data + at + length - 1;   // the newline
        if (end < key || *end != '\n') bad_extended_header();
        char* equals = static_cast<char*>(memchr(key, '=', static_cast<size_t>(end - key)));
        if (!equals || equals == key) bad_extended_header();
        *equals = '\0';
        *end = '\0';
        apply_extended_record(x, key, equals + 1, static_cast<size_t>(end - equals - 1));
        at += length;
    }
}

// ---- sparse files -----------------------------------------------------------


// Extraction seeks by the map: its stretches must follow each other inside
// the file and account for the stored data.
void check_sparse_map(const sparse_chunk* map, size_t count, uint64_t real_size, uint64_t stored) {
    uint64_t end = 0, total = 0;
    for (size_t i = 0; i < count; ++i) {
        const sparse_chunk& c = map[i];
        if (c.offset < end || c.length > real_size || c.offset > real_size - c.length)
            bad_sparse_map();
        end = c.offset + c.length;
        total += c.length;
    }
    if (total != stored) bad_sparse_map();
}

// Version 1.0 keeps the map in decimal lines at the start of the data (the
// count, then offset and length of each stretch), padded to whole blocks.
// Returns the bytes it took.
uint64_t read_data_sparse_map(archive_reader* reader, extended_values& x, uint64_t size) {
    unsigned char raw[tar_block_size];
    uint64_t used = 0, number = 0, count = 0, done = 0;
    bool have_count = false, digits = false;
    x.sparse_count = 0;
    while (!have_count || done < 2 * count) {
        if (used + tar_block_size > size) bad_sparse_map();
        read_exact(reader->archive_fd, raw, sizeof raw);
        used += tar_block_size;
        for (size_t i = 0; i < tar_block_size && (!have_count || done < 2 * count); ++i) {
            unsigned c = raw[i];
            if (c >= '0' && c <= '9') {
                if (number > (uint64_t{INT64_MAX} - (c - '0')) / 10) bad_sparse_map();
                number = number * 10 + (c - '0');
                digits = true;
                continue;
            }
            if (c != '\n' || !digits) bad_sparse_map();
            if (!have_count) {
                if (number > sparse_chunk_limit) bad_sparse_map();
                count = number;
                have_count = true;
            } else if (done++ % 2 == 0) {
                next_sparse_chunk(x.sparse_map, x.sparse_count, x.sparse_capacity).offset = number;
            } else {
                x.sparse_map[x.sparse_count - 1].length = number;
            }
            number = 0;
            digits = false;
        }
    }
    reader->archive_offset += used;
    return used;
}

// The map of an old GNU sparse entry: the header's chunks and those of the
// extension blocks after it.
sparse_chunk* read_sparse_map(archive_reader* reader, const tar_block& block, size_t* count) {
    size_t capacity = tar_header_sparse_chunks + tar_extension_sparse_chunks;
    auto* chunks = static_cast<tar_sparse_chunk*>(checked_alloc(capacity * sizeof(tar_sparse_chunk)));
    memcpy(chunks, block.sparse, block.sparse_count * sizeof(tar_sparse_chunk));
    size_t n = block.sparse_count;
    for (bool more = block.sparse_extended; more;) {
        unsigned char raw[tar_block_size];
        read_exact(reader->archive_fd, raw, sizeof raw);
        reader->archive_offset += tar_block_size;
        if (n + tar_extension_sparse_chunks > capacity) {
            if (capacity >= sparse_chunk_limit) bad_sparse_map();
            capacity *= 2;
            chunks = static_cast<tar_sparse_chunk*>(
                checked_realloc(chunks, capacity * sizeof(tar_sparse_chunk)));
        }
        if (!decode_sparse_extension(raw, chunks, &n, &more)) bad_sparse_map();
    }
    check_sparse_map(chunks, n, block.real_size, block.size);
    *count = n;
    return chunks;
}

// A sparse file described by extended records: versions 0.0 and 0.1 (map
// in the records) and 1.0 (map in the data).  False for another version.
bool take_extended_sparse_map(archive_reader* reader, extended_values& x, entry_header& e) {
    bool in_data = x.sparse_major == 1 && x.sparse_minor == 0;
    bool in_records = x.sparse_major < 0 && x.sparse_minor < 0;
    if (!S_ISREG(e.entry_mode) || !x.has_sparse_size || (!in_data && !in_records)) return false;
    if (in_data) e.entry_size -= read_data_sparse_map(reader, x, e.entry_size);
    if (x.sparse_length_due) bad_sparse_map();
    check_sparse_map(x.sparse_map, x.sparse_count, x.sparse_size, e.entry_size);
    e.sparse_map = x.sparse_map;
    e.sparse_count = x.sparse_count;
    e.sparse_size = x.sparse_size;
    if (!e.sparse_map) e.sparse_map = static_cast<sparse_chunk*>(checked_zalloc(sizeof(sparse_chunk)));
    x.sparse_map = nullptr;
    return true;
}

mode_t type_bits(char typeflag, const char* name) {
    switch (typeflag) {
    case '0': case '7': {
        size_t len = strlen(name);
        return len && name[len - 1] == '/' ? S_IFDIR : S_IFREG;
    }
    case '1': case 'S': return S_IFREG;
    case '2': return S_IFLNK;
    case '3': return S_IFCHR;
    case '4': return S_IFBLK;
    case '5': case 'D': return S_IFDIR;   // D: a directory with the list of its names
    case '6': return S_IFIFO;
    default: return 0;
    }
}

void skip_blocks(archive_reader* reader, uint64_t size) {
    unsigned char raw[tar_block_size];
    uint64_t rounded = (size + tar_block_size - 1) / tar_block_size * tar_block_size;
    reader->archive_offset += rounded;
    for (uint64_t left = rounded; left; left -= tar_block_size)
        read_exact(reader->archive_fd, raw, sizeof raw);
}

// Reads blocks up to the header of the next entry, keeping what long-name
// and extended headers say about it.  False at the end of the archive.
bool read_entry_block(archive_reader* reader, tar_block& block) {
    unsigned char raw[tar_block_size];
    for (;;) {
        read_exact(reader->archive_fd, raw, sizeof raw);
        reader->archive_offset += tar_block_size;
        int status = decode_tar_block(raw, &block);
        if (status == tar_block_zero) {
            if (!zero_block_seen) {
                zero_block_seen = true;
                continue;
            }
            drop_to_end(reader->archive_fd);
            return false;
        }
        zero_block_seen = false;
        if (status == tar_block_bad_magic) fatal_message("invalid tar magic");
        if (status == tar_block_bad_checksum) fatal_message("invalid tar header checksum");
        if (status == tar_block_bad_octal) fatal_message("corrupted octal value in tar header");

        char flag = block.typeflag;
        if (flag == 'L' || flag == 'K') {
            char*& pending = flag == 'L' ? pending_long_name : pending_long_link;
            free(pending);
            pending = read_long_text(reader, block.size);
            reader->archive_offset += block.size;
            align_to_block(reader);
            continue;
        }
        if (flag == 'x') {
            if (block.size > extended_header_limit)
                fatal_message("extended header of %llu bytes in tar header",
                              static_cast<unsigned long long>(block.size));
            char* data = read_long_text(reader, block.size);
            reader->archive_offset += block.size;
            align_to_block(reader);
            clear_extended(pending_extended);
            parse_extended_records(data, block.size, pending_extended);
            free(data);
            continue;
        }
        if (strchr("MNVg", flag)) {
            warn_message("warning: skipping header '%c'", flag);
            skip_blocks(reader, block.size);
            continue;
        }
        if ((flag < '0' || flag > '7') && flag != 'S' && flag != 'D')
            fatal_message("unknown typeflag: 0x%x", static_cast<unsigned char>(flag));
        return true;
    }
}

// Names and hard-link targets are made relative and may not climb out with
// "..", so that extraction stays below the current directory.
void check_entry_names(entry_header& e) {
    strip_leading_slashes(e.entry_name);
    if (has_dot_dot_component(e.entry_name))
        fatal_message("name with '..' encountered: '%s'", e.entry_name);
    if (S_ISREG(e.entry_mode) && e.link_target) {   // a hard link
        strip_leading_slashes(e.link_target);
        if (has_dot_dot_component(e.link_target))
            fatal_message("name with '..' encountered: '%s'", e.link_target);
    }
    if (!e.entry_name[0]) {   // the root itself
        free(e.entry_name);
        e.entry_name = checked_strdup(".");
    }
}

// 0 while entries follow, 1 at the end of the archive.
int read_tar_header(archive_reader* reader) {
    tar_block block;
    align_to_block(reader);
    if (!read_entry_block(reader, block)) return 1;

    entry_header& e = reader->current_entry;
    e = {};
    extended_values& x = pending_extended;
    bool classic = block.typeflag >= '0' && block.typeflag <= '7';
    if (x.linkpath) {
        e.link_target = x.linkpath;
        x.linkpath = nullptr;
    } else if (pending_long_link) {
        e.link_target = pending_long_link;
        pending_long_link = nullptr;
    } else if (classic && block.linkname[0]) {
        e.link_target = checked_strdup(block.linkname);
    }
    free(pending_long_link);
    if (x.path) {
        e.entry_name = x.path;
        x.path = nullptr;
    } else if (pending_long_name) {
        e.entry_name = pending_long_name;
        pending_long_name = nullptr;
    } else if (block.prefix[0]) {
        e.entry_name = join_path(block.prefix, block.name);
    } else {
        e.entry_name = checked_strdup(block.name);
    }
    free(pending_long_name);
    pending_long_name = pending_long_link = nullptr;

    e.entry_mtime = x.has_mtime ? x.mtime : block.mtime;
    e.entry_size = x.has_size ? x.size : block.size;
    e.entry_gid = x.has_gid ? x.gid : block.gid;
    e.entry_uid = x.has_uid ? x.uid : block.uid;
    e.entry_mode = block.mode | type_bits(block.typeflag, e.entry_name);
    if (block.has_device) e.entry_device = makedev(block.major, block.minor);
    if (x.sparse_name) {   // the file's own name, behind a made-up one
        free(e.entry_name);
        e.entry_name = x.sparse_name;
        x.sparse_name = nullptr;
    }
    check_entry_names(e);
    bool unsupported_sparse = false;
    if (block.typeflag == 'S') {
        block.size = e.entry_size;
        e.sparse_map = read_sparse_map(reader, block, &e.sparse_count);
        e.sparse_size = block.real_size;
    } else if (x.sparse) {
        unsupported_sparse = !take_extended_sparse_map(reader, x, e);
    }
    clear_extended(x);

    if (unsupported_sparse) {
        // Its data is a map and stretches in a layout not read here: extracting
        // it as it stands would give a wrong file.
        warn_message("%s: sparse file format not supported", e.entry_name);
        ++reader->entry_failures;
        reader->skip_bytes(reader, e.entry_size);
        free(e.entry_name);
    } else if (reader->entry_filter(reader) != 0) {
        reader->skip_bytes(reader, e.entry_size);
        free(e.entry_name);
    } else {
        if (reader->list_action) reader->list_action(&e);
        size_t len = strlen(e.entry_name);
        while (len > 1 && e.entry_name[len - 1] == '/') e.entry_name[--len] = '\0';
        reader->extract_flags |= quiet_failures;
        reader->data_action(reader);
        prepend_to_list(&reader->passed_names, e.entry_name);
    }
    e.entry_name = nullptr;
    reader->archive_offset += e.entry_size;
    free(e.link_target);
    e.link_target = nullptr;
    free(e.sparse_map);
    e.sparse_map = nullptr;
    return 0;
}

void read_all_headers(archive_reader* reader) {
    while (read_tar_header(reader) == 0) {
    }
}

void read_through(archive_reader* reader, int (*worker)(int, int)) {
    reader->skip_bytes = skip_by_reading;
    reader->archive_fd = start_decompressor(reader->archive_fd, worker, &decompressor_pid);
    reader->archive_offset = 0;
    read_all_headers(reader);
    // The whole plain stream has been read; a decoder that found the stream
    // corrupt (a bad check value, say) still makes the run fail.
    if (wait_for_exit_code(decompressor_pid) != 0) decompressor_failed = true;
}

int open_gzip_stream(archive_reader* reader) {
    unsigned char magic[2];
    if (read_all(reader->archive_fd, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
        fatal_message("invalid gzip magic");
    read_through(reader, gunzip_stream);
    return 1;
}

int open_bzip2_stream(archive_reader* reader) {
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
    dev_t device;
    ino_t inode;
    nlink_t links;
    char* name;
};

struct writer_state {
    int archive_fd;
    struct stat archive_status;
    int verbose;
    bool follow;
    const string_list* exclude;
    hard_link_record* hard_link_seen;
};

void finish_header_block(int fd, unsigned char* block) {
    memcpy(block + tar_magic, "ustar  ", 8);
    memset(block + tar_checksum, ' ', 8);
    format_octal_field(block + tar_checksum, 7, tar_checksum_unsigned(block));
    checked_write(fd, block, tar_block_size);
}

void write_padding(int fd, uint64_t size) {
    static const unsigned char zeros[tar_block_size] = {};
    size_t partial = size % tar_block_size;
    if (partial) checked_write(fd, zeros, tar_block_size - partial);
}

void write_long_name(int fd, const char* text, char typeflag, bool directory) {
    unsigned char block[tar_block_size] = {};
    strcpy(reinterpret_cast<char*>(block), "././@LongLink");
    size_t len = strlen(text);
    size_t size = len + 1 + (directory ? 1 : 0);
    format_octal_field(block + tar_mode, 8, 0);
    format_octal_field(block + tar_uid, 8, 0);
    format_octal_field(block + tar_gid, 8, 0);
    format_octal_field(block + tar_size, 12, size);
    format_octal_field(block + tar_mtime, 12, 0);
    block[tar_typeflag] = static_cast<unsigned char>(typeflag);
    finish_header_block(fd, block);
    checked_write(fd, text, len);
    checked_write(fd, directory ? "/" : "", directory ? 2 : 1);
    write_padding(fd, size);
}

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
    if (directory && len <= 99) block[tar_name + len] = '/';
    format_octal_field(block + tar_mode, 8, st.st_mode & 07777);
    format_octal_field(block + tar_uid, 8, st.st_uid);
    format_octal_field(block + tar_gid, 8, st.st_gid);
    format_octal_field(block + tar_size, 12, 0);
    format_octal_field(block + tar_mtime, 12, static_cast<uint64_t>(st.st_mtime));
    copy_text_bounded(reinterpret_cast<char*>(block + tar_user_name), cached_user_name(st.st_uid),
                      32);
    copy_text_bounded(reinterpret_cast<char*>(block + tar_group_name),
                      cached_group_name(st.st_gid), 32);

    char* symlink_target = nullptr;
    char flag;
    if (hard_link_to) {
        flag = '1';
        if (strlen(hard_link_to) > 100) write_long_name(w.archive_fd, hard_link_to, 'K', false);
        put_text_field(block + tar_linkname, 100, hard_link_to);
    } else if (S_ISLNK(st.st_mode)) {
        symlink_target = read_link_alloc(path);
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
    if (block[tar_name + 99] != '\0') write_long_name(w.archive_fd, stored, 'L', directory);
    finish_header_block(w.archive_fd, block);
    if (w.verbose) {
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
        for (const char* start = stored; start;) {
            if (fnmatch(pattern, start, FNM_PATHNAME | FNM_LEADING_DIR) == 0) return true;
            start = strchr(start, '/');
            if (start) ++start;
        }
    }
    return false;
}

writer_state* current_writer;

int write_entry(const char* path, const struct stat* status, void*, int) {
    writer_state& w = *current_writer;
    const struct stat& st = *status;
    const char* stored = path;
    if (*stored == '/') {
        warn_leading_slash_once();
        stored += strspn(stored, "/");
    }
    if (!*stored) return 1;
    if (S_ISSOCK(st.st_mode)) {
        warn_message("%s: socket ignored", path);
        return 1;
    }
    const char* hard_link_to = nullptr;
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode)) {
        for (hard_link_record* r = w.hard_link_seen; r; r = r->next)
            if (r->device == st.st_dev && r->inode == st.st_ino) hard_link_to = r->name;
    }
    if (st.st_dev == w.archive_status.st_dev && st.st_ino == w.archive_status.st_ino) {
        warn_message("%s: file is the archive; skipping", path);
        return 1;
    }
    if (excluded(w.exclude, stored)) return 2;

    int fd = -1;
    if (S_ISREG(st.st_mode) && !hard_link_to) {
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
    int data[2], report[2];
    checked_pipe(data);
    if (pipe2(report, O_CLOEXEC) != 0) fatal_errno("can't create pipe");
    signal(SIGPIPE, SIG_IGN);
    fflush(stdout);
    pid_t pid = vfork();
    if (pid < 0) fatal_errno("vfork gzip");
    if (pid == 0) {
        close(report[0]);
        if (archive_fd != 1) dup2(archive_fd, 1);
        dup2(data[0], 0);
        close(data[1]);
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("-f"), nullptr};
        exec_applet_or_program(program, argv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(1);
    }
    close(report[1]);
    close(data[0]);
    int err = 0;
    if (read_all(report[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err)) {
        errno = err;
        fatal_errno("cannot exec %s", program);
    }
    close(report[0]);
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
    pid_t child = compressor ? start_compressor(archive_fd, compressor) : -1;
    current_writer = &w;

    bool failed = false;
    unsigned flags = walk_recurse | (follow ? unsigned(walk_follow_all) : 0u);
    for (const string_list* n = names; n; n = n->next)
        if (!walk_tree(n->text, flags, write_entry, write_entry, nullptr, 0)) failed = true;

    static const unsigned char end_blocks[2 * tar_block_size] = {};
    checked_write(archive_fd, end_blocks, sizeof end_blocks);
    close(archive_fd);
    if (failed) warn_message("error exit delayed from previous errors");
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

bool accounted_for(const archive_reader* reader, const char* name) {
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
    int count = list_count + verbose_count;
    if (count == 1) reader->list_action = list_names;
    if (count >= 2) reader->list_action = list_verbose;
    if (opts & opt_extract) reader->data_action = extract_entry;
    if (opts & opt_stdout) reader->data_action = entry_to_stdout;
    if (opts & opt_keep) reader->extract_flags &= ~replace_existing;
    int (*open_stream)(archive_reader*) = nullptr;
    if (opts & opt_gzip) open_stream = open_gzip_stream;
    if (opts & opt_bzip2) open_stream = open_bzip2_stream;
    if (opts & opt_compress) open_stream = open_compress_stream;

    reader->reject_patterns = lines_of_files(exclude_files);
    reader->accept_names = lines_of_files(include_files);
    char** operand = argv + optind;
    if (*operand && (*operand)[0] == '-') ++operand;
    for (; *operand; ++operand) append_to_list(&reader->accept_names, without_trailing_slash(*operand));
    if (reader->accept_names || reader->reject_patterns) reader->entry_filter = match_entry_filter;

    bool to_stdio = strcmp(archive_name, "-") == 0;
    int fd;
    if (opts & opt_create) {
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
    if (opts & opt_dir) checked_chdir(directory);

    if (opts & opt_create) {
        const char* compressor = (opts & opt_bzip2) ? "bzip2" : (opts & opt_gzip) ? "gzip" : nullptr;
        return write_tar_archive(fd, verbose_count + list_count, opts & opt_follow,
                                 reader->accept_names, reader->reject_patterns, compressor);
    }
    if (open_stream)
        open_stream(reader);
    else
        read_all_headers(reader);
    finish_extraction(reader);
    for (const string_list* n = reader->accept_names; n; n = n->next)
        if (!accounted_for(reader, n->text)) fatal_message("%s: not found in archive", n->text);
    if (reader->entry_failures) {
        warn_message("error exit delayed from previous errors");
        return 1;
    }
    return decompressor_failed ? 1 : 0;
}
