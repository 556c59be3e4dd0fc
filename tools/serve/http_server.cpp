/*
 * Runs the HTTP daemon: reads the listen address, starts and stops libmicrohttpd, and decides who
 * may write and how many streams may be open. MHD calls on_request several times for one request:
 * with the headers, with the body in chunks, and finally with nothing left to upload, when route()
 * answers. A request_state carries the body between those calls until on_completed frees it.
 * port() and url() give the real port once start() has returned, and stop() still needs the
 * cameras, whose slots it closes.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <microhttpd.h>

#include "../common.h"
#include "camera.h"
#include "http_reply.h"
#include "routes.h"

namespace zelvo_serve {

using zelvo_tools::tool_error;
using zelvo_tools::usage_error;

namespace {

// A request body (the JSON of a PUT) is small; more is refused.
constexpr size_t kMaxBody = 16 * 1024;
// Bytes MHD may use per connection for the request line and headers: more
// is answered 431 by MHD itself.
constexpr size_t kConnectionMemory = 32 * 1024;
// An idle connection (or a client that stopped reading) is closed after this.
constexpr unsigned kIdleSeconds = 30;

struct request_state {
  std::string body;
  bool too_large = false;
};

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *upload, size_t *upload_size, void **con_cls) {
  auto *server = static_cast<http_server *>(cls);
  auto *state = static_cast<request_state *>(*con_cls);
  if (!state) {  // the headers are in; the body, if any, follows
    *con_cls = state = new request_state;
    // Returning without a queued response lets MHD go on to the body; it calls again even if there
    // is none.
    return MHD_YES;
  }
  if (*upload_size) {
    // The kept body never exceeds kMaxBody: a chunk that would pass it is dropped and the flag
    // stays set, so the 413 goes out after the last chunk.
    if (state->body.size() + *upload_size > kMaxBody)
      state->too_large = true;
    else
      state->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (state->too_large)
    return reply_error(c, MHD_HTTP_CONTENT_TOO_LARGE, "request body over " + std::to_string(kMaxBody) + " bytes");
  return route(*server, c, url, method, state->body);
}

void on_completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
  delete static_cast<request_state *>(*con_cls);
  *con_cls = nullptr;
}

// MHD's own complaints (a client that sends garbage, a full server) are no
// business of the terminal's status line.
void quiet_log(void *, const char *, va_list) {}

}  // namespace

listen_address parse_listen(const std::string &arg) {
  listen_address a;
  // Without a colon the whole argument is the port, so "9000" keeps the default host, and so does
  // ":9000", whose host part is empty.
  std::string host, port = arg;
  if (!arg.empty() && arg[0] == '[') {
    const size_t close = arg.find(']');
    if (close == std::string::npos || close + 1 >= arg.size() || arg[close + 1] != ':')
      throw usage_error("--listen wants [ADDRESS]:PORT for IPv6, not \"" + arg + "\"");
    // For "[::1]:8080", close is 4: the host is the 3 characters from 1, the port starts at 6.
    host = arg.substr(1, close - 1);
    port = arg.substr(close + 2);
  } else if (const size_t colon = arg.rfind(':'); colon != std::string::npos) {
    host = arg.substr(0, colon);
    port = arg.substr(colon + 1);
  }
  const long p = zelvo_tools::parse_number(port, "--listen's port");
  // Checked before the narrowing to 16 bits, which would turn 65536 into 0.
  if (p > 65535) throw usage_error("--listen's port must be at most 65535");
  a.port = uint16_t(p);
  // inet_pton takes no names, so this one is translated first.
  if (host == "localhost") host = "127.0.0.1";
  if (!host.empty()) a.host = host;
  in6_addr v6;
  in_addr v4;
  if (inet_pton(AF_INET, a.host.c_str(), &v4) != 1 && inet_pton(AF_INET6, a.host.c_str(), &v6) != 1)
    throw usage_error("--listen wants a numeric address (e.g. 0.0.0.0:8080 or [::]:8080), not \"" + a.host + "\"");
  return a;
}

bool is_loopback(const std::string &host) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return host == "localhost";
}

bool same_token(const std::string &given, const std::string &expected) {
  // Every byte of the longer one is looked at, whatever differs first.
  const size_t n = std::max(given.size(), expected.size());
  // Missing bytes count as 0 below, so without this start value a token followed by a zero byte
  // would equal the token alone.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? uint8_t(given[i]) : 0;
    const unsigned char b = i < expected.size() ? uint8_t(expected[i]) : 0;
    diff |= uint8_t(a ^ b);
  }
  return diff == 0;
}

// loopback_ reads the member settings_, not the moved-from parameter, so settings_ must stay
// declared before it.
http_server::http_server(std::vector<camera *> cameras, server_settings settings)
    : cameras_(std::move(cameras)), settings_(std::move(settings)), loopback_(is_loopback(settings_.listen.host)) {}

http_server::~http_server() { stop(); }

void http_server::start() {
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  if (inet_pton(AF_INET, settings_.listen.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(settings_.listen.port);
  } else if (inet_pton(AF_INET6, settings_.listen.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(settings_.listen.port);
    flags |= MHD_USE_IPv6;
  } else {
    throw tool_error("can't listen on \"" + settings_.listen.host + "\": not a numeric address");
  }
  // `this` comes back as cls in on_request, so the server must outlive the daemon. The address in
  // addr, port included, is what gets bound.
  daemon_ = MHD_start_daemon(flags, settings_.listen.port, nullptr, nullptr, &on_request, this,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
                             MHD_OPTION_THREAD_POOL_SIZE, settings_.threads,
                             MHD_OPTION_CONNECTION_LIMIT, settings_.max_connections,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                             MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                             MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
                             MHD_OPTION_EXTERNAL_LOGGER, &quiet_log, nullptr,
                             MHD_OPTION_END);
  if (!daemon_)
    throw tool_error("can't listen on " + settings_.listen.host + ":" + std::to_string(settings_.listen.port) + ": " +
                     (errno ? std::strerror(errno) : "libmicrohttpd refused") +
                     "; hint: another program may use that port, or choose one with --listen");
  // With port 0 the system picks a free port; the daemon is asked for the number so that url()
  // shows the real one.
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : settings_.listen.port;
}

void http_server::stop() {
  // Makes the destructor harmless after an explicit stop(), or when start() failed.
  if (!daemon_) return;
  // Suspended streams must be resumed before the daemon stops: closing the
  // cameras' slots wakes every one, and each ends its response.
  for (camera *cam : cameras_) cam->slot().close();
  // Quiesce: no new connections; then wait for the streams to wind up.
  MHD_quiesce_daemon(daemon_);
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

std::string http_server::url() const {
  const std::string &h = settings_.listen.host;
  // Only an IPv6 host contains colons here; the brackets keep them apart from the port's, as in
  // [::1]:8080.
  const bool v6 = h.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(port_) + "/";
}

bool http_server::writes_allowed(MHD_Connection *c, std::string *why) const {
  // A token that is set is asked for on loopback too; only a loopback server without one lets
  // everybody write.
  if (loopback_ && settings_.token.empty()) return true;
  if (settings_.token.empty()) {
    *why = "writes are off: the server listens beyond loopback without a token (start it with --token)";
    return false;
  }
  // The first source present decides: an Authorization header of another scheme leaves `given`
  // empty, and the X-Zelvo-Token header and the query are not consulted.
  std::string given;
  if (const char *auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
    if (std::strncmp(auth, "Bearer ", 7) == 0) given = auth + 7;
  } else if (const char *t = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Zelvo-Token")) {
    given = t;
  } else if (const char *q = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token")) {
    given = q;
  }
  if (given.empty()) {
    *why = "this call needs the server's token (Authorization: Bearer TOKEN)";
    return false;
  }
  if (!same_token(given, settings_.token)) {
    *why = "wrong token";
    return false;
  }
  return true;
}

// Takes one of max_streams places. A failed exchange reloads n, so the limit is tested again and
// two clients racing for the last place can't both get it.
bool http_server::stream_begins() {
  unsigned n = streams_.load();
  do {
    if (n >= settings_.max_streams) return false;
  } while (!streams_.compare_exchange_weak(n, n + 1));
  return true;
}

// Must match one stream_begins() that returned true: an extra call at 0 would wrap the unsigned
// count, and new streams would be refused.
void http_server::stream_ends(uint64_t) { streams_.fetch_sub(1); }

}  // namespace zelvo_serve
