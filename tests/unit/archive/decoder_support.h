#pragma once
// Shared by the decoder tests: sample data, running the reference programs,
// and running a stream worker over files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace decoder_test {

// Deterministic mixed content: words, line structure, random binary stretches,
// runs of one byte of every length up to several hundred, all 256 values.
inline std::string sample_data(size_t size, uint32_t seed = 1) {
    static const char* words[] = {"gateway", "route", "the", "interface", "packet", "0x1f8b",
                                  "kestrix", "a", "tar", "block", "stream", "\t", "=", "eth0"};
    std::string out;
    out.reserve(size + 1024);
    uint32_t x = seed;
    auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
    while (out.size() < size) {
        switch (next() % 8) {
        case 0:
            for (int n = next() % 300; n > 0; --n) out += static_cast<char>(next());
            break;
        case 1:
            out.append(next() % 600 + 1, static_cast<char>(next()));
            break;
        case 2:
            for (int c = 0; c < 256; ++c) out += static_cast<char>(c);
            break;
        default:
            for (int n = next() % 40; n > 0; --n) {
                out += words[next() % (sizeof words / sizeof *words)];
                out += next() % 9 ? ' ' : '\n';
            }
        }
    }
    out.resize(size);
    return out;
}

inline std::string temp_path(const char* tag) {
    const char* dir = getenv("TMPDIR");
    char buf[256];
    snprintf(buf, sizeof buf, "%s/kx-%s-%d-XXXXXX", dir && *dir ? dir : "/tmp", tag, getpid());
    int fd = mkstemp(buf);
    if (fd >= 0) close(fd);
    return buf;
}

inline bool write_file(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Runs "command < input > output" through the shell; empty on failure.
inline std::string run_filter(const std::string& command, const std::string& input) {
    std::string in = temp_path("in"), out = temp_path("out");
    write_file(in, input);
    std::string line = command + " <" + in + " >" + out;
    std::string result = system(line.c_str()) == 0 ? read_file(out) : std::string();
    unlink(in.c_str());
    unlink(out.c_str());
    return result;
}

struct worker_run {
    int result;
    std::string output;
    std::string messages;   // what the worker wrote to standard error
};

// Feeds `input` from offset `skip` to worker(source, destination) through
// files, as the worker child would see it.
template <class Worker>
worker_run run_worker(Worker worker, const std::string& input, size_t skip = 0) {
    std::string in = temp_path("src"), out = temp_path("dst");
    write_file(in, input);
    int src = open(in.c_str(), O_RDONLY);
    int dst = open(out.c_str(), O_WRONLY | O_TRUNC);
    lseek(src, static_cast<off_t>(skip), SEEK_SET);
    testing::internal::CaptureStderr();
    worker_run run{worker(src, dst), {}, {}};
    run.messages = testing::internal::GetCapturedStderr();
    close(src);
    close(dst);
    run.output = read_file(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return run;
}

// Feeds `input` from offset `skip` to a worker whose destination is a pipe
// with no reader, so every write fails.
template <class Worker>
worker_run run_worker_into_closed_pipe(Worker worker, const std::string& input, size_t skip = 0) {
    int fds[2];
    if (pipe(fds) != 0) return {-999, {}, "pipe failed"};
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    std::string in = temp_path("src");
    write_file(in, input);
    int src = open(in.c_str(), O_RDONLY);
    lseek(src, static_cast<off_t>(skip), SEEK_SET);
    testing::internal::CaptureStderr();
    worker_run run{worker(src, fds[1]), {}, {}};
    run.messages = testing::internal::GetCapturedStderr();
    close(src);
    close(fds[1]);
    unlink(in.c_str());
    return run;
}

// One case of a table: the result, the output and a message that must be
// among what the worker wrote (none at all when `message` is empty).
inline void expect_run(const worker_run& run, const char* name, int result, const std::string& output,
                       const char* message) {
    EXPECT_EQ(run.result, result) << name;
    EXPECT_EQ(run.output, output) << name;
    if (*message) {
        EXPECT_NE(run.messages.find(message), std::string::npos) << name << ": " << run.messages;
    } else {
        EXPECT_EQ(run.messages, "") << name;
    }
}

}  // namespace decoder_test
