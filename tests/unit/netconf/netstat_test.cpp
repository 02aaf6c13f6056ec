// netstat over socket tables of our own, written in this machine's own
// byte order and socket type numbers as its kernel would write them:
// selection, line layout, odd and malformed lines, missing tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/applets.h"
#include "netconf/kernel.h"
#include "netconf/netstat_lines.h"

namespace {

// Reads to end of file or the first read error, then closes fd, so the caller hands the descriptor
// over. On a pipe the loop ends only once every copy of the write end is closed.
std::string read_fd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    return text;
}

// "%08X" of the address as the machine holds it, the way /proc/net/tcp has it.
std::string hex_address(const char* dotted) {
    char text[16];
    snprintf(text, sizeof text, "%08X", (unsigned)inet_addr(dotted));
    return text;
}

// Ports are plain hex numbers, so 22 is written as 0016. The send queue comes before the receive
// queue here, the reverse of the listing: arguments 7, 5 show up as "5      7" under Recv-Q and
// Send-Q. The inode is 1000 plus the slot, which gives a test a unique piece of text to search
// for.
std::string inet_line(int slot, const char* local, unsigned local_port, const char* remote,
                      unsigned remote_port, unsigned state, unsigned send_queue,
                      unsigned receive_queue) {
    char line[512];
    snprintf(line, sizeof line,
             "%4d: %s:%04X %s:%04X %02X %08X:%08X 00:00000000 00000000     0        0 %d 1 "
             "0000000000000000 100 0 0 10 0\n",
             slot, hex_address(local).c_str(), local_port, hex_address(remote).c_str(),
             remote_port, state, send_queue, receive_queue, 1000 + slot);
    return line;
}

const std::string tcp_header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::string unix_line(unsigned refs, unsigned protocol, unsigned flags, int type, unsigned state,
                      unsigned inode, const std::string& path) {
    // The buffer holds only the fixed fields. The path is joined on afterwards as a string, so a
    // path of any length gets through uncut, and an empty one leaves out its leading space too.
    char line[160];
    snprintf(line, sizeof line, "0000000000000000: %08X %08X %08X %04X %02X %u", refs, protocol,
             flags, type, state, inode);
    return std::string(line) + (path.empty() ? "" : " " + path) + "\n";
}

const std::string unix_header = "Num       RefCount Protocol Flags    Type St Inode Path\n";

// The outcome of one child run. The status is the exit code, or -1 when the child did not exit
// normally, for example when a signal ended it.
struct result {
    int status;
    std::string out, err;
};

// Each test fills paths through table() and then calls run(), which installs those paths in the
// child only. The parent's own kernel_table_paths stays untouched, so tests do not affect one
// another.
class Netstat : public ::testing::Test {
protected:
    void TearDown() override {
        // Calling table() again for the same table leaves the earlier file in this list, so
        // replaced files are removed here as well.
        for (const auto& path : files) unlink(path.c_str());
    }
    // A table file with these contents; "" leaves the table missing.
    void table(kernel_table which, const std::string& contents) {
        if (contents.empty()) {
            paths[which] = "/nonexistent/table";
            return;
        }
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char path[] = "/tmp/kxnetstat-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The length comes from the string and not from a terminator, so contents with zero bytes
        // in them are written whole.
        ASSERT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
        close(fd);
        files.push_back(path);
        paths[which] = files.back();
    }
    // Runs netstat in a child, as its own process would run.
    result run(std::vector<const char*> args) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        // Text still buffered in the parent would be copied by fork, and the child's own flush
        // would then send it down the pipe as if netstat had printed it.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            current_applet = "netstat";
            // The pointers refer to strings in the child's copy of the map, which lasts until
            // _exit.
            for (const auto& [which, path] : paths) kernel_table_paths[which] = path.c_str();
            // netstat gets an ordinary argument vector: its name first and a null pointer last,
            // with the null left out of the count. For {"-n"} the vector ends up with 3 entries
            // and the count passed is 2.
            args.insert(args.begin(), "netstat");
            args.push_back(nullptr);
            // getopt keeps its position in a global that the child inherits, so scanning is set to
            // start at the first argument.
            optind = 1;
            int status = netstat_main((int)args.size() - 1, const_cast<char**>(args.data()));
            // _exit does not flush stdio, so buffered output would be lost without this. Using
            // _exit also keeps the child from running the exit handlers it inherited from the test
            // program.
            fflush(stdout);
            _exit(status & 0xFF);
        }
        // The parent has to drop its write ends before reading. While it held them, read_fd would
        // never see the end of the stream.
        close(out[1]);
        close(err[1]);
        result r;
        // Reading comes before waitpid because a child whose output fills the pipe blocks until
        // someone drains it. Standard output is read to its end first, so what the child writes to
        // standard error meanwhile must fit in that pipe.
        r.out = read_fd(out[0]);
        r.err = read_fd(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // No exit code equals -1, so a crash can never pass for a status of 0 or 1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    void standard_tables() {
        // One socket for each TCP case that the selections tell apart: state 0A is listed as
        // LISTEN, 01 as ESTABLISHED and 06 as TIME_WAIT. Only the middle line has non-zero queues,
        // which shows whether the two columns are swapped.
        table(table_tcp_sockets,
              tcp_header + inet_line(0, "0.0.0.0", 22, "0.0.0.0", 0, 0x0A, 0, 0) +
                  inet_line(1, "10.1.2.3", 40000, "10.1.2.4", 80, 0x01, 7, 5) +
                  inet_line(2, "10.1.2.3", 40001, "10.1.2.4", 80, 0x06, 0, 0));
        // State 07 marks the unconnected socket, which is listed with an empty state and counted
        // among the servers. The second socket has state 01 and is listed as connected.
        table(table_udp_sockets,
              tcp_header + inet_line(0, "0.0.0.0", 53, "0.0.0.0", 0, 0x07, 0, 0) +
                  inet_line(1, "127.0.0.1", 5000, "127.0.0.1", 53, 0x01, 0, 300));
        table(table_raw_sockets, tcp_header + inet_line(0, "0.0.0.0", 1, "0.0.0.0", 0, 0x07, 0, 0));
        table(table_unix_sockets,
              unix_header + unix_line(2, 0, 0x10000, SOCK_STREAM, 1, 501, "/run/listening") +
                  unix_line(3, 0, 0, SOCK_STREAM, 3, 502, "/run/ctl") +
                  unix_line(2, 0, 0, SOCK_DGRAM, 1, 503, "@abstract") +
                  unix_line(3, 0, 0, SOCK_SEQPACKET, 3, 504, "") +
                  unix_line(2, 0, 0x60000, SOCK_DGRAM, 1, 505, "/run/odd\x1b[31m\x01\xff") +
                  unix_line(2, 1, 0, 9, 7, 506, "/run/strange"));
    }
    // A table that a test never sets has no entry here, and run() then leaves its default path in
    // place.
    std::map<kernel_table, std::string> paths;
    std::vector<std::string> files;
};

// The expected lines match the sockets of standard_tables() one for one. Trailing blanks belong to
// the padded state column and are compared too.
const char tcp_listen[] =
    "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      \n";
const char tcp_established[] =
    "tcp        5      7 10.1.2.3:40000          10.1.2.4:80             ESTABLISHED \n";
const char tcp_time_wait[] =
    "tcp        0      0 10.1.2.3:40001          10.1.2.4:80             TIME_WAIT   \n";
const char udp_bound[] =
    "udp        0      0 0.0.0.0:53              0.0.0.0:*                           \n";
const char udp_connected[] =
    "udp      300      0 127.0.0.1:5000          127.0.0.1:53            ESTABLISHED \n";
// A raw socket's state is printed as a number, where the same value on a UDP socket prints as
// blanks.
const char raw_bound[] =
    "raw        0      0 0.0.0.0:1               0.0.0.0:*               7           \n";
const char unix_listening[] =
    "unix  2      [ ACC ]     STREAM     LISTENING        501 /run/listening\n";
const char unix_connected[] = "unix  3      [ ]         STREAM     CONNECTED        502 /run/ctl\n";
const char unix_abstract[] = "unix  2      [ ]         DGRAM                       503 @abstract\n";
// The blank before the path column stays even when there is no path.
const char unix_no_path[] = "unix  3      [ ]         SEQPACKET  CONNECTED        504 \n";
// Each of the three unprintable bytes in the path (1B, 01 and FF) comes out as one question mark,
// so a socket name cannot send control sequences to the terminal.
const char unix_odd[] = "unix  2      [ W N ]     DGRAM                       505 /run/odd?[31m??\n";
const char unix_strange[] = "??    2      [ ]         UNKNOWN    UNKNOWN          506 /run/strange\n";

std::string internet_head(const char* qualifier) {
    return std::string("Active Internet connections ") + qualifier +
           "\nProto Recv-Q Send-Q Local Address           Foreign Address         State\n";
}
std::string unix_head(const char* qualifier) {
    return std::string("Active UNIX domain sockets ") + qualifier +
           "\nProto RefCnt Flags       Type       State         I-Node Path\n";
}

TEST_F(Netstat, SelectionsQualifiersAndLines) {
    standard_tables();
    const char* const servers = "(only servers)";
    const char* const both = "(servers and established)";
    const char* const connected = "(w/o servers)";
    // With neither -l nor -a, listening and unconnected internet sockets are left out, while UNIX
    // sockets lose only the listening one. Naming a family limits the listing to it, and -a wins
    // over -l when both are given, as the last case shows.
    const struct {
        std::vector<const char*> args;
        std::string expected;
    } cases[] = {
        {{"-n"}, internet_head(connected) + tcp_established + tcp_time_wait + udp_connected +
                     unix_head(connected) + unix_connected + unix_abstract + unix_no_path +
                     unix_odd + unix_strange},
        {{"-ln"}, internet_head(servers) + tcp_listen + udp_bound + raw_bound + unix_head(servers) +
                      unix_listening},
        {{"-an"}, internet_head(both) + tcp_listen + tcp_established + tcp_time_wait + udp_bound +
                      udp_connected + raw_bound + unix_head(both) + unix_listening +
                      unix_connected + unix_abstract + unix_no_path + unix_odd + unix_strange},
        {{"-nt"}, internet_head(connected) + tcp_established + tcp_time_wait},
        {{"-n", "-l", "-u", "-w"}, internet_head(servers) + udp_bound + raw_bound},
        {{"-xl"}, unix_head(servers) + unix_listening},
        {{"-l", "-a", "-n", "-x", "-t"}, internet_head(both) + tcp_listen + tcp_established +
                                             tcp_time_wait + unix_head(both) + unix_listening +
                                             unix_connected + unix_abstract + unix_no_path +
                                             unix_odd + unix_strange},
    };
    for (const auto& c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.out, c.expected) << c.args[0];
    }
}

TEST_F(Netstat, WideColumns) {
    standard_tables();
    result r = run({"-ntW"});
    std::string wide(51 - 14, ' ');
    EXPECT_EQ(r.out, "Active Internet connections (w/o servers)\n"
                     "Proto Recv-Q Send-Q Local Address" + std::string(51 - 13, ' ') +
                         " Foreign Address" + std::string(51 - 15, ' ') + " State\n"
                     "tcp        5      7 10.1.2.3:40000" + wide + " 10.1.2.4:80" +
                         std::string(51 - 11, ' ') + " ESTABLISHED \n"
                     "tcp        0      0 10.1.2.3:40001" + wide + " 10.1.2.4:80" +
                         std::string(51 - 11, ' ') + " TIME_WAIT   \n");
}

TEST_F(Netstat, MalformedAndOverlongLinesAreSkipped) {
    std::string long_hex(100, 'A');
    std::string long_tail(600, 'x');
    // The field after the inode is longer than its room: it is cut, and the
    // line still counts.
    std::string good = inet_line(3, "10.0.0.1", 1, "10.0.0.2", 2, 0x01, 0, 0);
    // Slot 3 gives inode 1003, so this text occurs once in the line. The 1 after the inode is
    // replaced by 600 characters.
    good.replace(good.find(" 1003 1 "), 8, " 1003 " + long_tail + " ");
    table(table_tcp_sockets,
          tcp_header + "   0: " + long_hex + ":0016 00000000:0000 0A\n" + "   1: 0100007F:0016\n" +
              good +
              // An IPv6-length address is not ours to show.
              "   4: 00000000000000000000000001000000:0016 "
              "00000000000000000000000000000000:0000 01 00000000:00000000 00:00000000 00000000 "
              "0 0 1 1\n" +
              "\n");
    table(table_udp_sockets, tcp_header);
    table(table_raw_sockets, tcp_header + "garbage\n");
    // A line that cannot be parsed is quoted in the warning, an empty line is passed over
    // silently, and the 600-character path must be printed in full.
    table(table_unix_sockets, unix_header + "not a socket line\n\n" +
                                  unix_line(1, 0, 0, SOCK_STREAM, 3, 9, "/" + long_tail));
    result r = run({"-an"});
    EXPECT_EQ(r.status, 0);
    // The three TCP warnings belong to the overlong address, the line that stops after its local
    // address, and the IPv6-length one. The empty line adds none.
    EXPECT_EQ(r.err, "netstat: warning, got bogus tcp line\n"
                     "netstat: warning, got bogus tcp line\n"
                     "netstat: warning, got bogus tcp line\n"
                     "netstat: warning, got bogus raw line\n"
                     "netstat: got bogus unix line 'not a socket line'\n");
    EXPECT_EQ(r.out, internet_head("(servers and established)") +
                         "tcp        0      0 10.0.0.1:1              10.0.0.2:2              "
                         "ESTABLISHED \n" +
                         unix_head("(servers and established)") +
                         "unix  1      [ ]         STREAM     CONNECTED          9 /" + long_tail +
                         "\n");
}

TEST_F(Netstat, MissingOrUnreadableTablesWarnAndGoOn) {
    standard_tables();
    table(table_raw_sockets, "");
    // /dev/null is not a directory, so opening a name below it fails with a different error from a
    // missing file. That reaches the branch that reports the system's error text and not the "no
    // support" message.
    paths[table_udp_sockets] = "/dev/null/udp";
    result r = run({"-ln"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "netstat: /dev/null/udp: Not a directory\n"
                     "netstat: no support for 'AF INET (raw)' on this system\n");
    EXPECT_EQ(r.out, internet_head("(only servers)") + tcp_listen + unix_head("(only servers)") +
                         unix_listening);
    table(table_unix_sockets, "");
    r = run({"-x"});
    EXPECT_EQ(r.err, "netstat: no support for 'AF UNIX' on this system\n");
    // The heading is printed even though the table could not be opened.
    EXPECT_EQ(r.out, unix_head("(w/o servers)"));
}

TEST_F(Netstat, RoutesWithEitherColumnSet) {
    char line[256];
    // One default route through a gateway: flags 0003 are listed as UG. Metric 5, MTU 1400, window
    // 8192 and IRTT 3 all differ, so a value in the wrong column shows.
    snprintf(line, sizeof line,
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth0\t%s\t%s\t0003\t0\t0\t5\t%s\t1400\t8192\t3\n",
             hex_address("0.0.0.0").c_str(), hex_address("10.0.0.1").c_str(),
             hex_address("0.0.0.0").c_str());
    table(table_routes, line);
    const char* head = "Kernel IP routing table\n"
                       "Destination     Gateway         Genmask         Flags ";
    result r = run({"-rn"});
    EXPECT_EQ(r.out, std::string(head) + "  MSS Window  irtt Iface\n" +
                         "0.0.0.0         10.0.0.1        0.0.0.0         UG     1400 8192       3 "
                         "eth0\n");
    r = run({"-r", "-n", "-e"});
    // With -e the same route shows metric, reference count and use in place of MSS, window and
    // IRTT.
    EXPECT_EQ(r.out, std::string(head) + "Metric Ref    Use Iface\n" +
                         "0.0.0.0         10.0.0.1        0.0.0.0         UG    5      0        0 "
                         "eth0\n");
    r = run({"-r"});
    EXPECT_NE(r.out.find("\ndefault         10.0.0.1 "), std::string::npos) << r.out;
}

TEST_F(Netstat, UnknownOptionAndOperandsAreUsageErrors) {
    standard_tables();
    // Neither letter appears in the usage text's option list, and both must end with status 1 and
    // that text on standard error.
    for (const char* option : {"-z", "-p"}) {
        result r = run({option});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Usage: netstat [-laentuwxrW]"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

std::string endpoint(const char* dotted, unsigned port, const char* protocol, bool numeric) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(dotted);
    // The returned text is allocated for the caller, so it is copied into a string and then freed.
    // The port travels as a separate argument, and sin_port stays zero.
    char* text = endpoint_text(&address, port, protocol, numeric);
    std::string result = text;
    free(text);
    return result;
}

TEST(NetstatEndpoints, NumbersNamesAndTheUnsetPort) {
    EXPECT_EQ(endpoint("10.1.2.3", 22, "tcp", true), "10.1.2.3:22");
    // Port 0 stands for an unset port and prints as a star, whether or not names are wanted.
    EXPECT_EQ(endpoint("10.1.2.3", 0, "tcp", true), "10.1.2.3:*");
    // Names from the hosts file (no resolver asked) and the service
    // database; ports it does not name stay numbers, and "raw" has none.
    EXPECT_EQ(endpoint("127.0.0.1", 0, "udp", false), "localhost:*");
    EXPECT_EQ(endpoint("127.0.0.1", 53, "udp", false), "localhost:domain");
    EXPECT_EQ(endpoint("127.0.0.1", 40123, "tcp", false), "localhost:40123");
    EXPECT_EQ(endpoint("127.0.0.1", 1, "raw", false), "localhost:1");
}

}  // namespace

namespace {

// Tables cut at every byte and with bytes replaced at random: netstat warns
// or skips, and never reads or writes out of bounds (the sanitizer build
// ends such a run with a report and a failure status).
TEST_F(Netstat, MutatedTablesNeverBreakTheListing) {
    const std::string tcp = tcp_header + inet_line(1, "10.1.2.3", 40000, "10.1.2.4", 80, 1, 7, 5);
    const std::string unix_table =
        unix_header + unix_line(2, 0, 0x10000, SOCK_STREAM, 1, 501, "/run/a-socket-path");
    std::vector<std::pair<std::string, std::string>> variants;
    // Cuts start right after the header and move three bytes at a time, with the other table left
    // at its bare header so that only one parser sees damage.
    for (size_t cut = tcp_header.size(); cut <= tcp.size(); cut += 3)
        variants.push_back({tcp.substr(0, cut), unix_header});
    for (size_t cut = unix_header.size(); cut <= unix_table.size(); cut += 3)
        variants.push_back({tcp_header, unix_table.substr(0, cut)});
    unsigned seed = 12345;
    // A small generator with a fixed seed, so every run makes the same variants and a failure can
    // be repeated. Unsigned overflow wraps by definition, and the result lies between 0 and 32767.
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 60; ++i) {
        std::string t = tcp, u = unix_table;
        for (int k = 0; k < 4; ++k) {
            // The offset is taken past the header, which stays intact, and the remainder keeps it
            // inside the string. The new byte may be a newline or a zero, so lines can also be
            // split or ended early.
            t[tcp_header.size() + next() % (t.size() - tcp_header.size())] = (char)next();
            u[unix_header.size() + next() % (u.size() - unix_header.size())] = (char)next();
        }
        variants.push_back({t, u});
    }
    table(table_udp_sockets, tcp_header);
    table(table_raw_sockets, tcp_header);
    for (const auto& [t, u] : variants) {
        table(table_tcp_sockets, t);
        table(table_unix_sockets, u);
        result r = run({"-an"});
        // A child killed by a signal reports -1 and stops the test at that variant.
        ASSERT_EQ(r.status, 0) << r.err;
        // The undefined-behaviour sanitizer can print its report and let the program carry on to a
        // normal exit, so the text is searched as well as the status.
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
}

}  // namespace
