// wget: HTTP and HTTPS download and upload for the gateway's management
// processes.  Options only, no URL: the host is the operand, the path -r,
// the local file -l; the outcome is the exit status (0, 1, 241 to 244).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/applets.h"
#include "core/checked.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/option_bits.h"
#include "core/options.h"
#include "core/paths.h"
#include "core/sockaddr.h"
#include "core/text.h"
#include "transfer/headcheck.h"
#include "transfer/http.h"
#include "transfer/md5.h"
#include "transfer/resolve.h"
#include "transfer/server_text.h"
#include "transfer/textnum.h"
#include "transfer/tls.h"
#include "transfer/transfer.h"

namespace {

constexpr size_t line_size = 512;
constexpr size_t tls_request_limit = 4096;
constexpr int request_limit = 4;
const char upload_boundary[] = "VeltraKestrixHttpUploader";
const char upload_field[] = "Veltra";
// The fixed bytes of the upload body around the file name and contents.
constexpr int64_t upload_fixed_bytes = 164;

int8_t tls_mode = -1;
const char* host_header_override;

bool use_tls() { return tls_mode > 0; }

// One request's connection: the descriptor, the TLS session when there is
// one, and the bytes read ahead of the current line.
struct http_connection {
    int fd = -1;
    tls_session* tls = nullptr;
    size_t start = 0, end = 0;
    char held[4096];
};

// ---- reading -----------------------------------------------------------

ssize_t connection_read(http_connection* c, void* bytes, size_t length) {
    if (c->tls) return tls_read(c->tls, bytes, length);
    return read_retry(c->fd, bytes, length);
}

// Body bytes: first those read ahead with the headers, then the stream.
ssize_t read_body(http_connection* c, void* bytes, size_t length) {
    if (c->start < c->end) {
        size_t n = c->end - c->start < length ? c->end - c->start : length;
        memcpy(bytes, c->held + c->start, n);
        c->start += n;
        return n;
    }
    return connection_read(c, bytes, length);
}

// The next line (through its line feed) into `line`, cut to 511 characters;
// the rest of a longer line is dropped.  Over TLS a whole line must fit the
// read-ahead area.  False when the stream ends before any character.
bool read_reply_line(http_connection* c, char* line) {
    size_t used = 0, total = 0;
    bool any = false;
    for (;;) {
        if (c->start == c->end) {
            ssize_t n = connection_read(c, c->held, sizeof c->held);
            if (n <= 0) break;
            c->start = 0;
            c->end = n;
        }
        any = true;
        char* begin = c->held + c->start;
        char* lf = static_cast<char*>(memchr(begin, '\n', c->end - c->start));
        size_t take = lf ? lf - begin + 1 : c->end - c->start;
        size_t keep = take < line_size - 1 - used ? take : line_size - 1 - used;
        memcpy(line + used, begin, keep);
        used += keep;
        c->start += take;
        total += take;
        if (c->tls && total > sizeof c->held - 1) fatal_message("ssl fgets");
        if (lf) break;
    }
    line[used] = '\0';
    return any;
}

[[noreturn]] void header_read_failed(const http_connection* c) {
    fatal_message(c->tls ? "ssl read" : "fgets");
}

struct header_line {
    char* name;    // lowercased
    char* value;
};

// The next header, or false at the blank line that ends the block.
bool read_header(http_connection* c, char* line, header_line* out) {
    if (!read_reply_line(c, line)) header_read_failed(c);
    char* p = line;
    while (*p == '\r') ++p;
    if (*p == '\n') return false;
    char* name = p;
    for (; isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (*p != ':') {
        char shown[line_size];
        fatal_message("bad header line: %s", printable_text(line, shown, sizeof shown));
    }
    *p++ = '\0';
    while (*p == ' ' || *p == '\t') ++p;
    char* value = p;
    p += strcspn(p, "\r\n");
    *p = '\0';
    *out = {name, value};
    return true;
}

// The status code of the next status line: the number after the first run
// of non-blanks and the blanks behind it (0 when there is none).
int read_status_code(http_connection* c, char* line) {
    if (!read_reply_line(c, line)) fatal_message(c->tls ? "ssl read" : "no response from server");
    const char* p = line;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    int code = 0;
    for (; *p >= '0' && *p <= '9' && code < 100000; ++p) code = code * 10 + (*p - '0');
    return code;
}

void drop_headers(http_connection* c, char* line) {
    header_line h;
    while (read_header(c, line, &h)) {
    }
}

// The first status that is not an interim one (100, or a line without a code).
int read_final_status(http_connection* c, char* line) {
    for (;;) {
        int status = read_status_code(c, line);
        if (status != 0 && status != 100) return status;
        drop_headers(c, line);
    }
}

// The one success that ends through the fatal path: a TLS reply whose
// trimmed range was complete among the bytes read with its headers
// reports "ok" as a message, with status 0.
[[noreturn]] void end_with_ok_message() { fatal_status_message(0, "ok"); }

[[noreturn]] void server_returned_error(char* line) {
    line[strcspn(line, "\n\r\x1b")] = '\0';
    char shown[line_size];
    fatal_message("server returned error: %s", printable_text(line, shown, sizeof shown));
}

[[noreturn]] void not_a_web_url(const char* url) {
    char shown[line_size];
    fatal_message("not an https or http url: %s", printable_text(url, shown, sizeof shown));
}

// ---- connecting and sending --------------------------------------------

// The name the server certificate must carry: the -D text or the target
// host, without brackets or port.
char* certificate_name(const http_target* target) {
    const char* text = host_header_override ? host_header_override : target->host;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        size_t n = close ? close - text - 1 : strlen(text + 1);
        return strndup(text + 1, n);
    }
    const char* colon = strchr(text, ':');
    if (colon && !strchr(colon + 1, ':')) return strndup(text, colon - text);
    return checked_strdup(text);
}

void close_connection(http_connection* c) {
    if (c->tls) tls_close(c->tls);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->tls = nullptr;
    c->start = c->end = 0;
}

void connect_to_server(http_connection* c, const socket_address* address, const http_target* target) {
    close_connection(c);
    {
        failure_status_scope connecting(status_connect);
        c->fd = open_stream_connection(address, bind_address);
    }
    if (use_tls()) {
        char* name = certificate_name(target);
        {
            // A server that stalls in the handshake must not hold the run.
            watchdog_scope handshake(watchdog_connect_seconds);
            c->tls = tls_connect(c->fd, tls_mode == 3 ? 0 : 1, name);
        }
        free(name);
    }
}

// A growing request text.
struct request_text {
    char* bytes = nullptr;
    size_t length = 0, capacity = 0;
};

void add_text(request_text* r, const char* fmt, ...) KX_PRINTF(2, 3);
void add_text(request_text* r, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (r->length + n + 1 > r->capacity) {
        r->capacity = (r->length + n + 1) * 2;
        r->bytes = static_cast<char*>(checked_realloc(r->bytes, r->capacity));
    }
    vsnprintf(r->bytes + r->length, n + 1, fmt, again);
    va_end(again);
    r->length += n;
}

void add_host_lines(request_text* r, const http_target* target) {
    if (host_header_override)
        add_text(r, "Host: %s\r\nUser-Agent: Wget\r\n", host_header_override);
    else
        add_text(r, "Host: %s:%d\r\nUser-Agent: Wget\r\n", target->host, target->port);
}

// Sends the request in one write; over TLS it must fit the 4096-byte
// request buffer.
void send_request(http_connection* c, request_text* r) {
    if (c->tls) {
        if (r->length > tls_request_limit) fatal_message("request too long");
        if (tls_write(c->tls, r->bytes, r->length) < 0) fatal_message("ssl write");
    } else if (write_all(c->fd, r->bytes, r->length) != static_cast<ssize_t>(r->length)) {
        fatal_errno("write error");
    }
    free(r->bytes);
    *r = {};
}

// ---- redirects -----------------------------------------------------------

bool same_server(const http_target* a, const http_target* b) {
    return strcasecmp(a->host, b->host) == 0 && a->port == b->port &&
           a->scheme_is_http == b->scheme_is_http;
}

// An absolute redirect target into `target`.  Credentials travel only to
// the same server; another host, port or scheme gets only those of the
// URL's user information.
void parse_http_url(const char* url, http_target* target) {
    http_target before = *target;
    char* text = checked_strdup(url);
    char* rest;
    if (strncasecmp(text, "https://", 8) == 0) {
        target->port = ntohs(port_from_text("https", "tcp", 443));
        target->scheme_is_http = 0;
        rest = text + 8;
    } else if (strncasecmp(text, "http://", 7) == 0) {
        target->port = ntohs(port_from_text("http", "tcp", 80));
        target->scheme_is_http = 1;
        rest = text + 7;
    } else {
        not_a_web_url(url);
    }
    char* path_start = rest + strcspn(rest, "/?#");
    char* path = *path_start == '/' ? checked_strdup(path_start) : checked_format("/%s", path_start);
    target->path = request_target_text(path);
    free(path);
    *path_start = '\0';

    char* at = strrchr(rest, '@');
    char* user = nullptr;
    char* password = nullptr;
    char* host = rest;
    if (at) {
        *at = '\0';
        host = at + 1;
        char* colon = strrchr(rest, ':');
        if (colon) {
            *colon = '\0';
            password = checked_strdup(colon + 1);
        }
        user = checked_strdup(rest);
    }
    char* port_text = nullptr;
    if (host[0] == '[') {
        char* close = strchr(host, ']');
        if (!close) not_a_web_url(url);
        if (close[1] == ':') port_text = close + 2;
        else if (close[1]) not_a_web_url(url);
        close[1] = '\0';
    } else if (char* colon = strchr(host, ':')) {
        *colon = '\0';
        port_text = colon + 1;
    }
    if (port_text && *port_text) {
        int64_t port;
        if (!parse_decimal_text(port_text, &port) || port < 1 || port > 65535)
            not_a_web_url(url);
        target->port = static_cast<uint16_t>(port);
    }
    if (!*host) not_a_web_url(url);
    target->host = checked_strdup(host);
    target->user = user;
    if (password) {
        target->password = password;
    } else if (!same_server(&before, target)) {
        target->password = nullptr;
    }
    free(text);
}

// The server address of the target's host, looked up as the operand was.
socket_address* lookup_target(const http_target* target) {
    char* host = target->host[0] == '[' ? strndup(target->host + 1, strlen(target->host) - 2)
                                        : checked_strdup(target->host);
    char numeric[64];
    int is_ipv6 = 0;
    if (!resolve_host_text(host, numeric, &is_ipv6)) {
        char shown[line_size];
        warn_message("bad address '%s'", printable_text(host, shown, sizeof shown));
        fail_exit();
    }
    free(host);
    return resolve_host(numeric, target->port);
}

// The request state kept across the requests of one run.
struct request_loop {
    http_target* target;
    socket_address* address;
    char* authorization = nullptr;
    int auth_round = 0;
    http_method method;
    entity_hash_source entity_hash = nullptr;
};

// A challenge that cannot be answered, or whose answer fails, is an
// authentication failure.
void answer_challenge(request_loop* loop, const char* challenge) {
    failure_status_scope authenticating(status_auth);
    const http_target* t = loop->target;
    if (loop->auth_round == 0 || loop->auth_round > 2 || !t->user || !t->password)
        fatal_message("auth error");
    ++loop->auth_round;
    if (!loop->authorization || !strstr(loop->authorization, "Digest")) {
        free(loop->authorization);
        loop->authorization = build_authorization(challenge, t, loop->method, loop->entity_hash);
    }
}

// A Location header of a 300 to 303 reply.  Returns true when the rest of
// the header block is to be skipped (an absolute redirect).
bool follow_location(request_loop* loop, const char* value, bool same_server_only) {
    http_target* t = loop->target;
    if (value[0] == '/') {
        free(t->path);
        t->path = request_target_text(value);
        return false;
    }
    http_target before = *t;
    parse_http_url(value, t);
    bool same = same_server(&before, t);
    free(before.host);
    free(before.path);
    free(before.user);
    if (before.password != t->password) free(before.password);
    if (!same) {
        if (same_server_only) {
            char shown[line_size];
            fatal_message("upload redirected to another server: %s",
                          printable_text(value, shown, sizeof shown));
        }
        // Neither the answer to the old server's challenge nor its Host
        // override belong to the new one.
        free(loop->authorization);
        loop->authorization = nullptr;
        host_header_override = nullptr;
    }
    free(loop->address);
    loop->address = lookup_target(t);
    return true;
}

// A fresh connection for the next request of the loop, and the request's
// first lines; the watchdog runs for the request and its reply headers.
void begin_request(request_loop* loop, http_connection* c, int* requests, const char* method_word,
                   request_text* r) {
    if (++*requests > request_limit) fatal_message("too many redirections");
    connect_to_server(c, loop->address, loop->target);
    arm_watchdog(watchdog_transfer_seconds);
    add_text(r, "%s %s HTTP/1.1\r\n", method_word, loop->target->path);
    add_host_lines(r, loop->target);
}

// The final statuses both loops act on alike: redirects start the
// authentication rounds anew, 401 counts one, and only 2xx goes on.
void act_on_status(request_loop* loop, int status, char* line) {
    if (status >= 300 && status <= 303) {
        loop->auth_round = 0;
    } else if (status == 401) {
        ++loop->auth_round;
    } else if (status == 404) {
        fatal_status_message(status_refused, "404 error");
    } else if (!(status >= 200 && status <= 204) && status != 206) {
        server_returned_error(line);
    }
}

// ---- download --------------------------------------------------------------

struct reply_info {
    int status = 0;
    bool length_known = false;
    bool chunked = false;
    int64_t content_length = 0;
};

void read_download_headers(request_loop* loop, http_connection* c, char* line, reply_info* reply) {
    header_line h;
    while (read_header(c, line, &h)) {
        if (strcmp(h.name, "www-authenticate") == 0) {
            answer_challenge(loop, h.value);
        } else if (strcmp(h.name, "content-length") == 0) {
            int64_t length;
            if (!parse_decimal_text(h.value, &length) ||
                (max_transfer_size > 0 && length > max_transfer_size))
                fatal_status_message(status_refused, "file too large");
            // Two lengths that differ leave the body's end unknown.
            if (reply->length_known && length != reply->content_length)
                fatal_message("read error");
            reply->content_length = length;
            reply->length_known = true;
        } else if (strcmp(h.name, "transfer-encoding") == 0) {
            if (strcmp(lowercase_in_place(h.value), "chunked") != 0) {
                char shown[line_size];
                fatal_message("server wants to do %s transfer encoding",
                              printable_text(h.value, shown, sizeof shown));
            }
            reply->chunked = true;
        } else if (strcmp(h.name, "location") == 0 && reply->status >= 300 && reply->status <= 303) {
            if (follow_location(loop, h.value, false)) return;
        }
    }
}

// Where the payload goes: every byte, or the requested part of a body whose
// server ignored the Range header.
struct body_sink {
    int fd;
    bool trim = false;
    int64_t position = 0;    // body offset of the next byte
    int64_t first = 0;       // first body offset written
    int64_t last = -1;       // last one; -1: through the end
    bool done = false;
};

void write_body(body_sink* sink, const char* bytes, size_t count) {
    if (!sink->trim) {
        checked_write(sink->fd, bytes, count);
        return;
    }
    int64_t from = sink->position;
    int64_t to = from + static_cast<int64_t>(count);   // exclusive
    int64_t keep_from = from > sink->first ? from : sink->first;
    int64_t keep_to = to;
    if (sink->last >= 0 && sink->last < keep_to - 1) keep_to = sink->last + 1;
    if (keep_to > keep_from) checked_write(sink->fd, bytes + (keep_from - from), keep_to - keep_from);
    sink->position = to;
    if (sink->last >= 0 && sink->position > sink->last) sink->done = true;
}

// How a 2xx reply to a ranged request is trimmed.
void plan_trim(const reply_info* reply, body_sink* sink) {
    if (range_end < 0 || reply->status == 206) return;
    sink->trim = true;
    if (transfer_start) {
        parse_decimal_text(transfer_start, &sink->first);
        if (transfer_length) sink->last = range_end;
        return;
    }
    // Only -e: the last bytes were asked for.  Without a known length the
    // server's whole body cannot be cut to them.
    if (!reply->length_known || reply->chunked) fatal_message("server ignored the requested range");
    int64_t skip = reply->content_length - range_end;
    sink->first = skip > 0 ? skip : 0;
}

char body_block[transfer_block_size];
http_connection connection;

// A body read that must make progress within the transfer time.
ssize_t read_body_in_time(http_connection* c, char* bytes, size_t length) {
    watchdog_scope reading(watchdog_transfer_seconds);
    return read_body(c, bytes, length);
}

void receive_counted(http_connection* c, const reply_info* reply, body_sink* sink) {
    int64_t remaining = reply->content_length;
    int64_t received = 0;
    while (!reply->length_known || remaining > 0) {
        size_t want = sizeof body_block;
        if (reply->length_known && remaining < static_cast<int64_t>(want)) want = remaining;
        bool read_ahead = c->start < c->end;
        ssize_t n = read_body_in_time(c, body_block, want);
        if (n < 0) fatal_message("read error");
        if (n == 0) {
            // The end of a body of unknown length is the end of the stream;
            // before an announced length it is a cut-off transfer.
            if (reply->length_known) fatal_message("read error");
            return;
        }
        received += n;
        if (!reply->length_known && max_transfer_size > 0 && received > max_transfer_size)
            fatal_status_message(status_refused, "file too large");
        write_body(sink, body_block, n);
        if (sink->done) {
            // A TLS reply whose trimmed range ends within the bytes that
            // came with its headers ends the run here: "ok", status 0.
            if (read_ahead && c->tls) {
                if (close(sink->fd) < 0) fatal_errno("write error");
                end_with_ok_message();
            }
            return;
        }
        if (reply->length_known) remaining -= n;
    }
}

// Exactly `count` body bytes into the sink.
void receive_exact(http_connection* c, int64_t count, body_sink* sink) {
    while (count > 0 && !sink->done) {
        size_t want = count < static_cast<int64_t>(sizeof body_block) ? count : sizeof body_block;
        ssize_t n = read_body_in_time(c, body_block, want);
        if (n <= 0) fatal_message("read error");
        write_body(sink, body_block, n);
        count -= n;
    }
}

int64_t parse_chunk_size(const char* line) {
    const char* p = line;
    int64_t size = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else break;
        if (size > (INT64_MAX >> 4)) return -1;
        size = size * 16 + v;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (!digits || (*p && *p != ';' && *p != '\r' && *p != '\n')) return -1;
    return size;
}

// A size or line-end line of a chunked body, within the transfer time.
void read_chunk_line(http_connection* c, char* line) {
    watchdog_scope reading(watchdog_transfer_seconds);
    if (!read_reply_line(c, line)) header_read_failed(c);
}

void receive_chunked(http_connection* c, char* line, body_sink* sink) {
    if (c->tls) fatal_message("https not supported");
    int64_t allowance = max_transfer_size;
    for (;;) {
        read_chunk_line(c, line);
        int64_t size = parse_chunk_size(line);
        if (size < 0) fatal_message("read error");
        if (size == 0) break;
        if (max_transfer_size > 0 && (allowance -= size) < 0)
            fatal_status_message(status_refused, "file too large");
        receive_exact(c, size, sink);
        if (sink->done) return;
        read_chunk_line(c, line);   // the line end after the piece's data
        if (line[strspn(line, "\r\n")] != '\0') fatal_message("read error");
    }
    // Trailer fields up to the blank line; a stream that just ends here has
    // delivered the whole body.
    watchdog_scope trailer(watchdog_transfer_seconds);
    while (read_reply_line(c, line) && line[strspn(line, "\r")] != '\n') {
    }
}

void receive_body(http_connection* c, char* line, const reply_info* reply, const char* local_file) {
    body_sink sink;
    plan_trim(reply, &sink);
    sink.fd = checked_open(local_file, O_WRONLY | O_CREAT | O_TRUNC);
    if (reply->chunked) receive_chunked(c, line, &sink);
    else receive_counted(c, reply, &sink);
    if (close(sink.fd) < 0) fatal_errno("write error");
}

// Returns once the body is in the local file; `address` belongs to the
// request loop from here on (a redirect replaces it).
void http_download(http_target* target, socket_address* address) {
    request_loop loop{target, address, nullptr, 0, method_get};
    http_connection* c = &connection;
    char line[line_size];
    for (int requests = 0;;) {
        request_text r;
        begin_request(&loop, c, &requests, "GET", &r);
        if (loop.authorization) add_text(&r, "Authorization: %s\r\n", loop.authorization);
        if (transfer_length && range_end >= 0)
            add_text(&r, "Range: bytes=%s-%lld\r\n", transfer_start ? transfer_start : "",
                     static_cast<long long>(range_end));
        else if (transfer_start)
            add_text(&r, "Range: bytes=%s-\r\n", transfer_start);
        add_text(&r, "Connection: close\r\n\r\n");
        send_request(c, &r);

        arm_watchdog(watchdog_transfer_seconds);
        reply_info reply;
        reply.status = read_final_status(c, line);
        int s = reply.status;
        // A part the client did not ask for is not the file.
        if (s == 206 && range_end < 0) fatal_status_message(status_refused, "404 error");
        act_on_status(&loop, s, line);
        read_download_headers(&loop, c, line, &reply);
        if (s >= 300) continue;
        disarm_watchdog();
        receive_body(c, line, &reply, target->local_file);
        free(loop.authorization);
        free(loop.address);
        return;
    }
}

// ---- upload ------------------------------------------------------------------

const char* upload_name;      // the local file's last component
int64_t upload_size;
const char* upload_path;

char* upload_part_head() {
    return checked_format("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n",
                          upload_boundary, upload_field, upload_name);
}

char* upload_part_tail() { return checked_format("\r\n--%s--\r\n", upload_boundary); }

// The MD5 of the whole upload body, for a qop auth-int challenge.
void upload_body_hash(char out[33]) {
    md5_context context;
    md5_starts(&context);
    char* head = upload_part_head();
    md5_update(&context, head, strlen(head));
    free(head);
    int fd = checked_open(upload_path, O_RDONLY);
    for (;;) {
        ssize_t n = read_retry(fd, body_block, sizeof body_block);
        if (n < 0) fatal_errno("read error");
        if (n == 0) break;
        md5_update(&context, body_block, n);
    }
    close(fd);
    char* tail = upload_part_tail();
    md5_update(&context, tail, strlen(tail));
    free(tail);
    unsigned char digest[16];
    md5_finish(&context, digest);
    make_hex(out, digest);
}

void send_upload_body(http_connection* c, request_text* r) {
    int file = checked_open(upload_path, O_RDONLY);
    char* head = upload_part_head();
    add_text(r, "%s", head);
    free(head);
    send_request(c, r);
    int64_t sent = 0;
    if (c->tls) {
        for (;;) {
            watchdog_scope sending(watchdog_transfer_seconds);
            ssize_t n = read_retry(file, body_block, sizeof body_block);
            if (n < 0) {
                warn_errno("read error");
                fail_exit();
            }
            if (n == 0) break;
            if (tls_write(c->tls, body_block, n) < 0) fatal_message("ssl write");
            sent += n;
        }
    } else {
        sent = transfer_copy(file, c->fd, 0, nullptr);
        if (sent < 0) fail_exit();
    }
    close(file);
    // The announced length no longer holds for a file that changed size.
    if (sent != upload_size) fatal_message("read error");
    char* tail = upload_part_tail();
    add_text(r, "%s", tail);
    free(tail);
    send_request(c, r);
}

[[noreturn]] void http_upload(http_target* target, socket_address* address) {
    struct stat st;
    {
        failure_status_scope missing_file(status_refused);
        int probe = checked_open(target->local_file, O_RDONLY);
        if (fstat(probe, &st) < 0) {
            close(probe);
            fatal_message("local file does not exist");
        }
        close(probe);
    }
    upload_path = target->local_file;
    upload_size = st.st_size;
    upload_name = path_last_component(target->local_file);
    int64_t announced = upload_size + static_cast<int64_t>(strlen(upload_name)) + upload_fixed_bytes;

    request_loop loop{target, address, nullptr, 0, method_post, upload_body_hash};
    http_connection* c = &connection;
    char line[line_size];
    for (int requests = 0;;) {
        request_text r;
        begin_request(&loop, c, &requests, "POST", &r);
        add_text(&r, "Content-Type: multipart/form-data; boundary=%s\r\nCache-Control:no-cache\r\n",
                 upload_boundary);
        if (loop.authorization) add_text(&r, "Authorization: %s\r\n", loop.authorization);
        add_text(&r, "Content-Length: %lld\r\n\r\n", static_cast<long long>(announced));
        send_upload_body(c, &r);

        int s;
        {
            watchdog_scope reply_wait(watchdog_transfer_seconds);
            s = read_final_status(c, line);
            act_on_status(&loop, s, line);
            header_line h;
            while (read_header(c, line, &h)) {
                if (strcmp(h.name, "www-authenticate") == 0) {
                    answer_challenge(&loop, h.value);
                } else if (strcmp(h.name, "location") == 0 && s >= 300 && s <= 303) {
                    if (follow_location(&loop, h.value, true)) break;
                }
            }
        }
        if (s < 300) flush_stdout_and_exit(0);
    }
}

// ---- entry -----------------------------------------------------------------

constexpr char wget_option_string[] = "gsvu:p:r:l:P:B:A:b:e:m:D:a:z:C:";
constexpr auto opt_g = option_bit(wget_option_string, 'g');
constexpr auto opt_s = option_bit(wget_option_string, 's');

}  // namespace

int wget_main(int, char** argv) {
    // Lines on standard output must reach the caller even when the
    // watchdog ends the run.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    exit_code_on_failure = status_failure;   // where no other status is stated
    char *user = nullptr, *password = nullptr, *remote = nullptr, *local = nullptr;
    char *port_text = nullptr, *bind_text = nullptr, *resolved = nullptr, *start = nullptr;
    char *length = nullptr, *max_size = nullptr, *host_text = nullptr, *tls_text = nullptr;
    char *ignored = nullptr, *check = nullptr;
    uint32_t mask = parse_command_options(argv, wget_option_string, "=1", &user,
                                          &password, &remote, &local, &port_text, &bind_text,
                                          &resolved, &start, &length, &max_size, &host_text,
                                          &tls_text, &ignored, &check);
    if (tls_text) {
        // Text without digits counts as 0; the mode is a signed 8-bit value.
        long mode = strtol(tls_text, nullptr, 10);
        if (mode < INT8_MIN || mode > INT8_MAX) print_usage_and_fail();
        tls_mode = static_cast<int8_t>(mode);
    }
    uint16_t port = ntohs(port_from_text(port_text, "tcp", use_tls() ? 443 : 80));
    parse_transfer_options(start, length, max_size);
    bind_address = bind_text;
    bool upload = mask & opt_s;
    if (!upload && !(mask & opt_g)) print_usage_and_fail();
    if (!local) print_usage_and_fail();
    // A line break would let these texts add lines of their own to the request.
    if (has_line_break(remote) || has_line_break(host_text) || has_line_break(user))
        print_usage_and_fail();
    host_header_override = host_text;

    const char* operand = argv[optind];
    const char* lookup = resolved ? resolved : operand;
    char numeric[64];
    int is_ipv6 = 0;
    if (!resolve_host_text(lookup, numeric, &is_ipv6)) {
        printf("Please check your Http URL %s! \n", lookup);
        fflush(stdout);
        return status_resolve;
    }
    printf("The IP is [%s]\n", numeric);

    http_target target{};
    unsigned char probe[16];
    target.host = inet_pton(AF_INET6, operand, probe) == 1 ? checked_format("[%s]", operand)
                                                         : checked_strdup(operand);
    target.path = checked_strdup(remote ? remote : "/");
    // The target owns its texts: redirects replace them.
    target.user = user ? checked_strdup(user) : nullptr;
    target.password = password ? checked_strdup(password) : nullptr;
    target.local_file = local;
    target.port = port;
    target.scheme_is_http = use_tls() ? 0 : 1;

    socket_address* address = resolve_host(numeric, port);

    disarm_watchdog();
    start_transfer_watchdog();
    if (upload) http_upload(&target, address);
    if (check) {
        set_image_check(check);
        http_download(&target, address);
        remove_image_head_file();
    } else {
        http_download(&target, address);
    }
    free(target.host);
    free(target.path);
    free(target.user);
    free(target.password);
    flush_stdout_and_exit(0);
}
