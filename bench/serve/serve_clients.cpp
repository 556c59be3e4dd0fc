/*
 * Reads multipart streams over loopback sockets and turns them into text records, then parses such
 * records back. One poll loop drains each readable socket into that viewer's own buffer, and
 * complete parts are cut from its front, hashed and printed to stdout. The line written per part
 * and the fields read back must keep the same order.
 */
#include "serve_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace serve_bench {

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The GStreamer tap hashes its buffers with this too, and parts are matched to taps by equal keys,
// so both sides must hash exactly the JPEG bytes.
uint64_t frame_key(const uint8_t *data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

namespace {

struct viewer {
  int fd = -1;
  std::string buf;
};

// Takes every whole part off the front of the buffer: a header block with
// Content-Length, then that many bytes (multipartmux and zelvo-serve both
// write one).
void take_parts(viewer &v, int client, int64_t now, FILE *out) {
  for (;;) {
    const size_t cl = v.buf.find("Content-Length:");
    if (cl == std::string::npos) return;
    const size_t end = v.buf.find("\r\n\r\n", cl);
    if (end == std::string::npos) return;
    const size_t length = std::strtoul(v.buf.c_str() + cl + 15, nullptr, 10);
    // An incomplete body leaves the buffer untouched until more arrives: with end at 100 and
    // length 5000, 5104 bytes are needed.
    if (v.buf.size() < end + 4 + length) return;
    int64_t ts = 0;
    const size_t x = v.buf.rfind("X-Timestamp:", end);
    // The min stops the unsigned subtraction from wrapping when cl is below 200; with cl at 300, x
    // must exceed 100.
    if (x != std::string::npos && x > cl - std::min(cl, size_t(200))) {
      const double s = std::strtod(v.buf.c_str() + x + 12, nullptr);
      ts = int64_t(s * 1e9);
    }
    const uint64_t key = frame_key(reinterpret_cast<const uint8_t *>(v.buf.data()) + end + 4, length);
    std::fprintf(out, "%d %lld %llu %lld\n", client, (long long)now, (unsigned long long)key, (long long)ts);
    v.buf.erase(0, end + 4 + length);
  }
}

}  // namespace

int run_clients(uint16_t port, int clients, double seconds, const std::string &request) {
  std::vector<viewer> viewers(static_cast<size_t>(clients));
  for (viewer &v : viewers) {
    v.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(v.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 2;
    if (!request.empty() && send(v.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      return 2;
    // Set only after connect and send, which rely on blocking; from here recv returns -1 once a
    // socket is drained, ending the read loop.
    fcntl(v.fd, F_SETFL, O_NONBLOCK);
  }
  std::vector<pollfd> fds;
  for (const viewer &v : viewers) fds.push_back({v.fd, POLLIN, 0});
  const int64_t end = monotonic_ns() + int64_t(seconds * 1e9);
  static char chunk[1 << 17];
  while (monotonic_ns() < end) {
    // The 50 ms timeout lets the deadline be checked even when no data comes.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n;
      while ((n = recv(fds[i].fd, chunk, sizeof chunk, 0)) > 0) viewers[i].buf.append(chunk, size_t(n));
      if (n == 0) return 3;  // the server closed a viewer
      // The clock is read after the drain, so parts completed by the same drain share one arrival
      // time.
      take_parts(viewers[i], int(i), monotonic_ns(), stdout);
    }
  }
  for (viewer &v : viewers) close(v.fd);
  return 0;
}

std::vector<received_part> parse_parts(const std::string &text) {
  std::vector<received_part> out;
  std::istringstream in(text);
  received_part p{};
  long long arrived = 0, ts = 0;
  unsigned long long key = 0;
  // Stops at the first record lacking a readable field, so a truncated last line adds no part.
  while (in >> p.client >> arrived >> key >> ts) {
    p.arrived_ns = arrived;
    p.key = key;
    p.timestamp_ns = ts;
    out.push_back(p);
  }
  return out;
}

}  // namespace serve_bench
