// The tar header reader: header blocks, long names, POSIX extended
// records and sparse maps, handed entry by entry to the extraction
// framework.
#include "archive/tar_reader.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/extract.h"
#include "archive/tar_header.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/options.h"
#include "core/paths.h"

namespace {

// Long names and link targets are texts, not data: anything larger is a
// corrupt archive.
constexpr uint64_t long_name_limit = 64 * 1024;
// The records of one extended header ("x"), read whole.
constexpr uint64_t extended_header_limit = 1024 * 1024;

// State of one run.
bool zero_block_seen;
char* pending_long_name;
char* pending_long_link;
bool leading_slash_warned;
char* extended_data;   // the records being read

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

// Data of `size` bytes (below its limit) and a NUL.
char* read_header_data(archive_reader* reader, uint64_t size) {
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
    if (length > long_name_limit)   // the limit of long-name entries holds here too
        fatal_message("long name of %llu bytes in tar header",
                      static_cast<unsigned long long>(length));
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
        for (char* field = strtok_r(value, ",", &save); field;
             field = strtok_r(nullptr, ",", &save), ++n) {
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
        if (length)
            (key[0] == 'u' ? x.uid : x.gid) =
                static_cast<uint32_t>(extended_number(value, UINT32_MAX));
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
// The map is kept in the entry as it grows, so that it is released with
// the entry whatever happens.
void read_sparse_map(archive_reader* reader, const tar_block& block, entry_header& e) {
    size_t capacity = tar_header_sparse_chunks + tar_extension_sparse_chunks;
    e.sparse_map = static_cast<sparse_chunk*>(checked_alloc(capacity * sizeof(sparse_chunk)));
    sparse_chunk*& chunks = e.sparse_map;
    memcpy(chunks, block.sparse, block.sparse_count * sizeof(tar_sparse_chunk));
    size_t& n = e.sparse_count;
    n = block.sparse_count;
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
    e.sparse_size = block.real_size;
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
    if (!e.sparse_map)   // no stretches at all: a map still marks the entry sparse
        e.sparse_map = static_cast<sparse_chunk*>(checked_zalloc(sizeof(sparse_chunk)));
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
            if (block.size > long_name_limit)
                fatal_message("long name of %llu bytes in tar header",
                              static_cast<unsigned long long>(block.size));
            char*& pending = flag == 'L' ? pending_long_name : pending_long_link;
            free(pending);
            pending = nullptr;
            pending = read_header_data(reader, block.size);
            reader->archive_offset += block.size;
            align_to_block(reader);
            continue;
        }
        if (flag == 'x' || flag == 'X') {   // X: the same records, as Solaris writes them
            if (block.size > extended_header_limit)
                fatal_message("extended header of %llu bytes in tar header",
                              static_cast<unsigned long long>(block.size));
            extended_data = read_header_data(reader, block.size);
            reader->archive_offset += block.size;
            align_to_block(reader);
            clear_extended(pending_extended);
            parse_extended_records(extended_data, block.size, pending_extended);
            free(extended_data);
            extended_data = nullptr;
            continue;
        }
        if (strchr("MNVg", flag)) {
            warn_message("warning: skipping header '%c'", flag);
            // The rest of a file begun on another volume (M), or the renames
            // that give files their long names (N): without them files are
            // cut or misnamed.  A volume label or global records lose nothing.
            if (flag == 'M' || flag == 'N') ++reader->entry_failures;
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

}  // namespace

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
    // No data blocks follow links, nodes and directories, whatever their
    // size field says (some archivers store a directory's size there).
    if (!S_ISREG(e.entry_mode) && block.typeflag != 'D') e.entry_size = 0;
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
        read_sparse_map(reader, block, e);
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
        reader->extract_flags |= extract_quiet_failures;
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

void warn_leading_slash_once() {
    if (leading_slash_warned) return;
    leading_slash_warned = true;
    warn_message("removing leading '/' from member names");
}

void reset_tar_reader() {
    zero_block_seen = false;
    leading_slash_warned = false;
    free(pending_long_name);
    free(pending_long_link);
    pending_long_name = pending_long_link = nullptr;
    clear_extended(pending_extended);
    free(extended_data);
    extended_data = nullptr;
}
