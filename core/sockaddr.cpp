// Socket addresses: host and port texts to addresses and back, and sockets
// connected or bound with the common messages.
#include "core/sockaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/checked.h"
#include "core/messages.h"
#include "core/numbers.h"

namespace {

// Turns host and port texts into heap-allocated socket addresses, turns addresses back into text,
// and opens sockets on them. A text is split into host and port, looked up, and then given its
// port; the three public resolvers differ only in the mode bits they pass along that path.
// Addresses and texts handed back are fresh heap blocks that the caller frees. The one lasting
// state is a list of IPv4 names, which grows as addresses are looked up and is not locked.
char* copy_of_span(const char* start, size_t length) {
    auto* copy = static_cast<char*>(checked_alloc(length + 1));
    memcpy(copy, start, length);
    copy[length] = '\0';
    return copy;
}

// Independent bits: without names_allowed no name lookup is made, and without fatal_on_failure a
// bad text gives null instead of ending the program.
enum resolve_mode : uint8_t { names_allowed = 1, fatal_on_failure = 2 };

// Splits "host[:port]" or "[v6]:port" into a fresh host text and a port.
// A text that is a whole IPv6 address keeps all its colons as the host.
// Null when the brackets are malformed.
char* split_host_port(const char* text, int* port) {
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (!close) return nullptr;
        if (close[1] == ':')
            *port = parse_u16(close + 2);
        else if (close[1] != '\0')
            return nullptr;
        // For "[::1]:80" the closing bracket is at index 4, so the host is the 3 characters "::1"
        // and the port text starts at index 6.
        return copy_of_span(text + 1, close - text - 1);
    }
    const char* colon = strrchr(text, ':');
    if (colon) {
        in6_addr probe;
        char* host = checked_strdup(text);
        // inet_pton refuses a scope suffix such as "%eth0", so it is cut off the scratch copy for
        // the test; the returned host keeps it.
        char* scope = strchr(host, '%');
        if (scope) *scope = '\0';
        bool whole_is_v6 = inet_pton(AF_INET6, host, &probe) == 1;
        free(host);
        if (!whole_is_v6) {
            *port = parse_u16(colon + 1);
            return copy_of_span(text, colon - text);
        }
    }
    // No port was given, so *port keeps the default the caller put there.
    return checked_strdup(text);
}

// First address of `host`: numeric IPv6 text, else IPv4 (by name when allowed).
bool lookup_first(const char* host, bool allow_names, socket_address* out) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) {
        found = nullptr;
        hints.ai_family = AF_INET;
        // A name is looked up as IPv4 only; with names barred this second try still reads dotted
        // IPv4 text without asking a name server.
        hints.ai_flags = allow_names ? 0 : AI_NUMERICHOST;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
    }
    bool fits = found->ai_addrlen <= sizeof(out->u);
    if (fits) {
        out->length = found->ai_addrlen;
        memcpy(&out->u, found->ai_addr, found->ai_addrlen);
    }
    freeaddrinfo(found);
    return fits;
}

// Returns a block the caller owns. A null host from malformed brackets takes the same failure path
// as a failed lookup.
socket_address* resolve_with(const char* text, int default_port, uint8_t mode) {
    int port = default_port;
    char* host = split_host_port(text, &port);
    auto* address = static_cast<socket_address*>(checked_zalloc(sizeof(socket_address)));
    bool ok = host && lookup_first(host, mode & names_allowed, address);
    free(host);
    if (!ok) {
        free(address);
        if (mode & fatal_on_failure) {
            warn_message("bad address '%s'", text);
            fail_exit();
        }
        return nullptr;
    }
    // The lookup was given no service, so the port is filled in only now, once the family is
    // known.
    set_address_port(address, port);
    return address;
}

// The one name-info conversion behind the three address-to-text routines.
char* address_text(const socket_address* address, bool numeric_host, bool with_port) {
    char host[128];
    char service[16];
    // Without NI_NAMEREQD an address that has no name still comes back as its numeric text, not as
    // a failure.
    int flags = NI_NUMERICSERV | (numeric_host ? NI_NUMERICHOST : 0);
    if (getnameinfo(&address->u.sa, address->length, host, sizeof host, service, sizeof service,
                    flags) != 0)
        return nullptr;
    if (!with_port) return checked_strdup(host);
    // An IPv6 host keeps its port apart in brackets, the form resolve_host reads back.
    if (address->u.sa.sa_family == AF_INET6) return checked_format("[%s]:%s", host, service);
    return checked_format("%s:%s", host, service);
}

// A node and its name share one allocation. The address together with the host flag is the key, as
// one address may be cached both as a host and as a network.
struct name_cache_node {
    name_cache_node* next;
    sockaddr_in address;
    bool host;
    char name[];
};

name_cache_node* name_cache;

}  // namespace

socket_address* resolve_host(const char* text, int default_port) {
    return resolve_with(text, default_port, names_allowed | fatal_on_failure);
}

socket_address* resolve_numeric(const char* text, int default_port) {
    return resolve_with(text, default_port, fatal_on_failure);
}

socket_address* resolve_host_or_none(const char* text, int default_port) {
    return resolve_with(text, default_port, names_allowed);
}

void set_address_port(socket_address* address, int port) {
    if (address->u.sa.sa_family == AF_INET)
        address->u.sin.sin_port = htons(port);
    else if (address->u.sa.sa_family == AF_INET6)
        address->u.sin6.sin6_port = htons(port);
}

char* address_numeric_host(const socket_address* address) {
    return address_text(address, true, false);
}

char* address_numeric_host_port(const socket_address* address) {
    return address_text(address, true, true);
}

char* address_host_name(const socket_address* address) {
    return address_text(address, false, false);
}

void connect_or_die(int fd, const struct sockaddr* address, socklen_t length) {
    if (connect(fd, address, length) == 0) return;
    if (address->sa_family == AF_INET) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, dotted,
                  sizeof dotted);
        fatal_errno("%s (%s)", "cannot connect to remote host", dotted);
    }
    fatal_errno("cannot connect to remote host");
}

int connect_stream(const socket_address* address) {
    int fd = checked_socket(address->u.sa.sa_family, SOCK_STREAM, 0);
    connect_or_die(fd, &address->u.sa, address->length);
    return fd;
}

void set_broadcast_option(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void set_reuse_address_option(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// A null or empty text means every local IPv4 address; other text must be a numeric address, since
// no name lookup is made here.
int bound_socket(const char* text, int port, int type) {
    socket_address* address;
    if (text && *text) {
        address = resolve_numeric(text, port);
    } else {
        address = static_cast<socket_address*>(checked_zalloc(sizeof(socket_address)));
        address->length = sizeof(sockaddr_in);
        address->u.sin.sin_family = AF_INET;
        address->u.sin.sin_addr.s_addr = htonl(INADDR_ANY);
        set_address_port(address, port);
    }
    int fd = checked_socket(address->u.sa.sa_family, type, 0);
    // SO_REUSEADDR affects only a later bind, so it has to come first.
    set_reuse_address_option(fd);
    checked_bind(fd, &address->u.sa, address->length);
    free(address);
    return fd;
}

int bound_udp_socket(const char* text, int port) { return bound_socket(text, port, SOCK_DGRAM); }

int bound_tcp_socket(const char* text, int port) { return bound_socket(text, port, SOCK_STREAM); }

uint16_t port_from_text(const char* text, const char* protocol, uint16_t default_port) {
    if (!text) return htons(default_port);
    int saved_errno = errno;
    uint16_t port = htons(default_port);
    char* end;
    // strtoul reports overflow only through errno, so a stale value would make a good number look
    // bad.
    errno = 0;
    unsigned long number = strtoul(text, &end, 10);
    // The first-digit test turns away the signs and leading blanks strtoul would accept: "-1" goes
    // to the service lookup instead.
    if (*text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && number <= 65535) {
        port = htons(static_cast<uint16_t>(number));
    } else {
        const servent* service = getservbyname(text, protocol);
        // s_port is already in network order, so it needs no htons.
        if (service) port = static_cast<uint16_t>(service->s_port);
    }
    errno = saved_errno;
    return port;
}

char* ipv4_to_name_cached(const struct sockaddr_in* address, int flags, uint32_t netmask) {
    if (address->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    uint32_t ip = address->sin_addr.s_addr;
    bool numeric = (flags & 0xFFF) != 0;
    if (ip == INADDR_ANY && !numeric) return checked_strdup(flags & 0x8000 ? "default" : "*");
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
    if (numeric) return checked_strdup(dotted);

    bool host = (ip & ~netmask) != 0 || (flags & 0x4000);
    for (name_cache_node* node = name_cache; node; node = node->next)
        if (node->address.sin_addr.s_addr == ip && node->host == host)
            return checked_strdup(node->name);

    // The dotted text is also what gets cached when the lookup fails, so a nameless address is not
    // asked for again.
    const char* name = dotted;
    if (host) {
        const hostent* entry = gethostbyaddr(&address->sin_addr, 4, AF_INET);
        if (entry && entry->h_name) name = entry->h_name;
    }
    size_t length = strlen(name);
    auto* node = static_cast<name_cache_node*>(checked_alloc(sizeof(name_cache_node) + length + 1));
    node->next = name_cache;
    node->address = *address;
    node->host = host;
    memcpy(node->name, name, length + 1);
    name_cache = node;
    return checked_strdup(node->name);
}

// Gives 1 for "default", 0 for an address or a resolved name, and -1 when the name yields no IPv4
// address.
int resolve_route_address(const char* text, struct sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = 0;
    if (strcmp(text, "default") == 0) {
        out->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    if (inet_aton(text, &out->sin_addr)) return 0;
    const hostent* entry = gethostbyname(text);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return -1;
    memcpy(&out->sin_addr, entry->h_addr_list[0], sizeof out->sin_addr);
    return 0;
}
