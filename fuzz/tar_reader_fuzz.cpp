// sources: archive/tar_reader.cpp archive/tar_header.cpp archive/extract.cpp core/messages.cpp core/checked.cpp core/io.cpp core/paths.cpp core/text.cpp core/options.cpp fileutils/mode.cpp
// The whole tar reader: headers, long names, extended records, sparse maps,
// skipping and extraction into a scratch directory, as "tar xf" runs it.
// The first input byte picks seeking or reading to skip data, and listing.
//
// A corrupt archive ends the run through exit(): here exit is replaced, so
// that the run returns to the fuzzer instead (the reader's code holds no
// objects with destructors, so nothing is skipped but memory and
// descriptors, which are released below as far as the reader holds them).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/extract.h"
#include "archive/tar_reader.h"
#include "core/applets.h"
#include "fuzz/fuzz_support.h"

// The list routines come with the option parser, whose usage path the
// reader never takes.
void print_usage_and_fail() { abort(); }

namespace {

jmp_buf fatal_return;
bool inside_run;
int scratch_fd = -1, home_fd = -1, highest_fixed_fd = -1;

// Empties a directory without following links; directories are made
// searchable first (an archive may have left them 0000).
void empty_directory(int dir_fd) {
    int fd = dup(dir_fd);
    DIR* dir = fdopendir(fd);
    if (!dir) return;
    while (dirent* d = readdir(dir)) {
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
        if (unlinkat(dir_fd, d->d_name, 0) == 0) continue;
        fchmodat(dir_fd, d->d_name, 0700, 0);
        int sub = openat(dir_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub >= 0) {
            empty_directory(sub);
            close(sub);
        }
        unlinkat(dir_fd, d->d_name, AT_REMOVEDIR);
    }
    closedir(dir);
}

void set_up() {
    fuzz::null_output();
    fuzz::input_descriptor(nullptr, 0);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);   // listings
    close(null_fd);
    char path[] = "/tmp/kx-tar-fuzz-XXXXXX";
    if (!mkdtemp(path)) abort();
    scratch_fd = open(path, O_RDONLY | O_DIRECTORY);
    home_fd = open(".", O_RDONLY | O_DIRECTORY);
    highest_fixed_fd = home_fd;
}

}  // namespace

extern "C" void exit(int status) noexcept {
    if (inside_run) longjmp(fatal_return, 1);
    static auto real_exit = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "exit"));
    real_exit(status);
    _exit(status);
}

// What a run leaves behind when a fatal path cuts it short is not a leak
// of the reader's own.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (scratch_fd < 0) set_up();
    if (size == 0) return 0;
    uint8_t mode = data[0];
    int fd = fuzz::input_descriptor(data + 1, size - 1);
    archive_reader* reader = new_archive_reader();
    reader->archive_fd = fd;
    reader->data_action = extract_entry;
    if (mode & 1) reader->skip_bytes = skip_by_reading;
    if (mode & 2) reader->list_action = list_verbose;
    reset_tar_reader();
    if (fchdir(scratch_fd) != 0) abort();
    inside_run = true;
    if (setjmp(fatal_return) == 0) {
        while (read_tar_header(reader) == 0) {
        }
        finish_extraction(reader);
    }
    inside_run = false;
    if (fchdir(home_fd) != 0) abort();
    entry_header& e = reader->current_entry;   // what a cut-short entry held
    free(e.entry_name);
    free(e.link_target);
    free(e.sparse_map);
    release_archive_reader(reader);
    fflush(stdout);
    // Descriptors a cut-short run left open.
    for (int i = highest_fixed_fd + 1; i < highest_fixed_fd + 256; ++i) close(i);
    empty_directory(scratch_fd);
    reset_tar_reader();
    return 0;
}
