// The transfer clients' own DNS client (RFC 1035 over UDP): A and AAAA
// queries to the gateway's server on the loopback addresses.
#include "transfer/resolve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/clock.h"

const char* ipv6_switch_file = "/proc/sys/net/ipv6/conf/all/enable";

namespace {

constexpr int type_a = 1;
constexpr int type_aaaa = 28;
constexpr int class_in = 1;
constexpr size_t message_limit = 512;
constexpr size_t header_size = 12;
constexpr size_t encoded_name_limit = 496;   // what a 512-byte query leaves for the name
constexpr size_t name_text_limit = 255;
constexpr int pointer_hop_limit = 64;        // longer chains are loops
constexpr int reply_wait_ms = 2000;
constexpr int attempts_per_server = 2;

// The one result area of lookup_host, sized for this platform's pointers.
struct lookup_area {
    host_record record;
    char name[name_text_limit + 1];   // longer names cannot be answered
    char* address_list[max_ipv4_addresses + 1];
    union {
        unsigned char v4[max_ipv4_addresses][4];
        unsigned char v6[max_ipv6_addresses][16];
    } bytes;
};
lookup_area area;

void start_record(int family, int length) {
    area.record.name = area.name;
    area.record.family = family;
    area.record.length = length;
    area.record.addresses = area.address_list;
    area.address_list[0] = nullptr;
}

int address_limit(int length) { return length == 16 ? max_ipv6_addresses : max_ipv4_addresses; }

// Appends one address; false when the area is full.
bool add_address(int index, const unsigned char* data, int length) {
    if (index >= address_limit(length)) return false;
    unsigned char* slot = length == 16 ? area.bytes.v6[index] : area.bytes.v4[index];
    memcpy(slot, data, length);
    area.address_list[index] = reinterpret_cast<char*>(slot);
    area.address_list[index + 1] = nullptr;
    return true;
}

uint16_t read_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put_u16(unsigned char* p, unsigned value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

uint16_t random_identifier() {
    uint16_t id;
    if (getrandom(&id, sizeof id, 0) == sizeof id) return id;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, &id, sizeof id);
        close(fd);
        if (n == sizeof id) return id;
    }
    // No randomness source at all: something that differs between runs.
    return static_cast<uint16_t>(getpid() ^ time(nullptr) ^ reinterpret_cast<uintptr_t>(&id));
}

// Encodes `name` as labels into `out`; its size, or 0 for a name that has
// an empty or over-long label or does not fit.  One final dot is the root.
size_t encode_name(const char* name, unsigned char* out, size_t room) {
    size_t used = 0;
    const char* p = name;
    if (!*p) return 0;
    while (*p) {
        const char* dot = strchr(p, '.');
        size_t length = dot ? static_cast<size_t>(dot - p) : strlen(p);
        if (length == 0 || length > 63 || used + 1 + length + 1 > room) return 0;
        out[used++] = static_cast<unsigned char>(length);
        memcpy(out + used, p, length);
        used += length;
        p += length;
        if (*p == '.') ++p;
    }
    out[used++] = 0;
    return used;
}

size_t build_query(unsigned char* query, uint16_t id, const char* name, int type) {
    memset(query, 0, header_size);
    put_u16(query, id);
    query[2] = 0x01;   // recursion desired
    put_u16(query + 4, 1);
    size_t name_size = encode_name(name, query + header_size, encoded_name_limit);
    if (name_size == 0) return 0;
    unsigned char* tail = query + header_size + name_size;
    put_u16(tail, type);
    put_u16(tail + 2, class_in);
    return header_size + name_size + 4;
}

// Reads the name at *offset, following compression pointers, into `text`
// (name_text_limit + 1 bytes) when given; *offset moves past the name as
// it stands in the message.  False for a reply that cannot be decoded.
bool decode_name(const unsigned char* msg, size_t size, size_t* offset, char* text) {
    size_t pos = *offset;
    size_t text_length = 0;
    int hops = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= size) return false;
        unsigned char length = msg[pos];
        if (length == 0) {
            if (!jumped) *offset = pos + 1;
            break;
        }
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= size || ++hops > pointer_hop_limit) return false;
            if (!jumped) *offset = pos + 2;
            jumped = true;
            pos = (length & 0x3F) << 8 | msg[pos + 1];
            continue;
        }
        if (length & 0xC0) return false;   // the reserved label kinds
        if (pos + 1 + length > size) return false;
        size_t needed = text_length + (text_length ? 1 : 0) + length;
        if (needed > name_text_limit) return false;
        if (text) {
            if (text_length) text[text_length] = '.';
            memcpy(text + needed - length, msg + pos + 1, length);
        }
        text_length = needed;
        pos += 1 + length;
    }
    if (text) text[text_length] = '\0';
    return true;
}

// The reply's question must be the one we asked.
bool question_matches(const unsigned char* reply, size_t size, size_t* offset,
                      const char* query_name_text, int type) {
    char asked[name_text_limit + 1];
    if (!decode_name(reply, size, offset, asked)) return false;
    if (*offset + 4 > size) return false;
    bool same = strcasecmp(asked, query_name_text) == 0 && read_u16(reply + *offset) == type &&
                read_u16(reply + *offset + 2) == class_in;
    *offset += 4;
    return same;
}

// Fills the result area from a reply; false for any reply we do not take.
bool take_reply(const unsigned char* reply, size_t size, uint16_t id, const char* name_text,
                int type) {
    if (size < header_size) return false;
    if (read_u16(reply) != id) return false;
    if (!(reply[2] & 0x80)) return false;     // not a response
    if (reply[3] & 0x0F) return false;        // response code
    if (read_u16(reply + 4) != 1) return false;
    unsigned answers = read_u16(reply + 6);
    if (answers == 0) return false;
    size_t offset = header_size;
    if (!question_matches(reply, size, &offset, name_text, type)) return false;

    char owner[name_text_limit + 1];
    int count = 0;
    int first_length = 0;
    for (unsigned i = 0; i < answers; ++i) {
        if (!decode_name(reply, size, &offset, owner)) return false;
        if (offset + 10 > size) return false;
        int answer_type = read_u16(reply + offset);
        int data_length = read_u16(reply + offset + 8);
        offset += 10;
        if (offset + data_length > size) return false;
        const unsigned char* data = reply + offset;
        offset += data_length;
        if (answer_type != type) continue;
        if (count == 0) {
            if (data_length != 4 && data_length != 16) return false;
            first_length = data_length;
            start_record(data_length == 16 ? AF_INET6 : AF_INET, data_length);
            memcpy(area.name, owner, strlen(owner) + 1);
        } else if (data_length != first_length) {
            return false;
        }
        if (!add_address(count++, data, data_length)) return false;
    }
    return count > 0;
}

// The wait is measured on the monotonic clock: the transfer watchdog's
// once-a-second alarm interrupts poll, and restarting the full wait after
// each tick would never let an unanswered attempt end.
int64_t monotonic_ms() { return monotonic_time_us() / 1000; }

bool wait_for_reply(int fd, int timeout_ms) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        pollfd waiting = {fd, POLLIN, 0};
        int64_t left = deadline - monotonic_ms();
        if (left < 0) left = 0;
        int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}


// One attempt against one server; true when the result area was filled.
// *give_up is set when the query must end at once (a failed bind).
bool ask_server(int family, const unsigned char* query, size_t query_size, uint16_t id,
                const char* name_text, int type, bool* give_up) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage local{};
    sockaddr_storage server{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* any6 = reinterpret_cast<sockaddr_in6*>(&local);
        any6->sin6_family = AF_INET6;
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&server);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(53);
        s6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* any4 = reinterpret_cast<sockaddr_in*>(&local);
        any4->sin_family = AF_INET;
        auto* s4 = reinterpret_cast<sockaddr_in*>(&server);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(53);
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    bool taken = false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        *give_up = true;
    } else if (connect(fd, reinterpret_cast<sockaddr*>(&server), length) == 0 &&
               send(fd, query, query_size, 0) == static_cast<ssize_t>(query_size)) {
        if (wait_for_reply(fd, reply_wait_ms)) {
            unsigned char reply[message_limit];
            ssize_t got = recv(fd, reply, sizeof reply, 0);
            if (got > 0) taken = take_reply(reply, got, id, name_text, type);
        }
    }
    close(fd);
    return taken;
}

bool ipv6_switched_off() {
    int fd = open(ipv6_switch_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[32];
    ssize_t n = read(fd, line, 31);
    close(fd);
    if (n < 0) n = 0;
    line[n] = '\0';
    return atoi(line) != 1;
}

}  // namespace

int dns_query(const char* name, int type) {
    if (type != type_a && type != type_aaaa) return -1;
    // The name as the reply's question will show it: without a final dot.
    char name_text[name_text_limit + 1];
    size_t length = strlen(name);
    if (length && name[length - 1] == '.') --length;
    if (length > name_text_limit) return -1;
    memcpy(name_text, name, length);
    name_text[length] = '\0';

    unsigned char query[message_limit];
    uint16_t id = random_identifier();
    size_t query_size = build_query(query, id, name, type);
    if (query_size == 0) return -1;

    const int order[2] = {type == type_aaaa ? AF_INET6 : AF_INET,
                          type == type_aaaa ? AF_INET : AF_INET6};
    for (int family : order) {
        for (int attempt = 0; attempt < attempts_per_server; ++attempt) {
            bool give_up = false;
            if (ask_server(family, query, query_size, id, name_text, type, &give_up)) return 0;
            if (give_up) return -1;
        }
    }
    return -1;
}

host_record* lookup_host(const char* name, int family) {
    int length = family == AF_INET6 ? 16 : family == AF_INET ? 4 : 0;
    if (!name || length == 0) return nullptr;
    if (family == AF_INET6 && ipv6_switched_off()) return nullptr;
    size_t name_length = strlen(name);
    if (name_length >= sizeof area.name) return nullptr;

    unsigned char numeric[16];
    bool is_numeric = family == AF_INET6
                          ? inet_pton(AF_INET6, name, numeric) == 1
                          : inet_aton(name, reinterpret_cast<in_addr*>(numeric)) != 0;
    if (is_numeric) {
        start_record(family, length);
        memcpy(area.name, name, name_length + 1);
        add_address(0, numeric, length);
        return &area.record;
    }
    if (dns_query(name, family == AF_INET6 ? type_aaaa : type_a) != 0) return nullptr;
    if (area.record.length != length) return nullptr;
    return &area.record;
}

int resolve_host_text(const char* text, char* out, int* ipv6) {
    if (!text || !*text) return 0;
    unsigned char probe[16];
    size_t length = strlen(text);
    if (inet_pton(AF_INET6, text, probe) == 1 && length < 64) {
        memcpy(out, text, length + 1);
        *ipv6 = 1;
        return 1;
    }
    if (inet_pton(AF_INET, text, probe) == 1) {
        memcpy(out, text, length + 1);
        *ipv6 = 0;
        return 1;
    }
    if (host_record* found = lookup_host(text, AF_INET6)) {
        inet_ntop(AF_INET6, found->addresses[0], out, INET6_ADDRSTRLEN);
        *ipv6 = 1;
        return 1;
    }
    if (host_record* found = lookup_host(text, AF_INET)) {
        inet_ntop(AF_INET, found->addresses[0], out, INET_ADDRSTRLEN);
        *ipv6 = 0;
        return 1;
    }
    return 0;
}
