// A plain socket client for the server's tests: whole requests with the
// answer's status, headers and body, and a reader of multipart streams that
// takes one part at a time (or stops reading, as a stalled viewer does).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace serve_test {

using steady = std::chrono::steady_clock;

inline int connect_to(uint16_t port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads what comes until `deadline`; false on timeout, true on data (appended) or end (eof set).
inline bool read_some(int fd, std::string *buf, steady::time_point deadline, bool *eof) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  pollfd p{fd, POLLIN, 0};
  if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
  char chunk[65536];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) {
    *eof = true;
    return true;
  }
  buf->append(chunk, size_t(n));
  return true;
}

struct response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Splits "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" off the front of `buf`.
inline bool parse_head(std::string *buf, response *r) {
  const size_t end = buf->find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = buf->substr(0, end);
  buf->erase(0, end + 4);
  r->status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      r->headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  return true;
}

// Sends `raw` as it is and reads the whole answer (the server closes, or
// Content-Length says when it is complete). Status 0 when nothing came.
inline response send_raw(uint16_t port, const std::string &raw, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  response r;
  const int fd = connect_to(port);
  if (fd < 0) return r;
  send_all(fd, raw);
  std::string buf;
  bool eof = false, head = false;
  const auto deadline = steady::now() + limit;
  while (!eof && read_some(fd, &buf, deadline, &eof)) {
    if (!head && parse_head(&buf, &r)) head = true;
    if (head && r.headers.count("content-length") && buf.size() >= std::stoul(r.headers["content-length"])) break;
  }
  if (!head) parse_head(&buf, &r);
  r.body = buf;
  close(fd);
  return r;
}

inline response request(uint16_t port, const std::string &method, const std::string &path, const std::string &body = "",
                        const std::string &extra_headers = "") {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "PUT")
    raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return send_raw(port, raw + "\r\n" + body);
}

struct part {
  std::map<std::string, std::string> headers;
  std::string jpeg;
  steady::time_point received;
};

// One viewer of a multipart stream.
class stream_reader {
 public:
  explicit stream_reader(uint16_t port, const std::string &path = "/stream", int rcvbuf = 0) {
    fd_ = connect_to(port, rcvbuf);
    if (fd_ >= 0) send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ~stream_reader() {
    if (fd_ >= 0) close(fd_);
  }
  stream_reader(const stream_reader &) = delete;
  stream_reader &operator=(const stream_reader &) = delete;

  bool connected() const { return fd_ >= 0; }
  const response &head() const { return head_; }

  // The next whole part, or nothing by the deadline or at the end.
  std::optional<part> next(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = steady::now() + limit;
    bool eof = false;
    for (;;) {
      if (!have_head_) have_head_ = parse_head(&buf_, &head_);
      if (have_head_) {
        std::optional<part> p = take_part();
        if (p) return p;
      }
      if (eof || !read_some(fd_, &buf_, deadline, &eof)) return std::nullopt;
    }
  }

 private:
  std::optional<part> take_part() {
    const size_t start = buf_.find("--");
    if (start == std::string::npos) return std::nullopt;
    const size_t end = buf_.find("\r\n\r\n", start);
    if (end == std::string::npos) return std::nullopt;
    response h;
    std::string head = "X 0\r\n" + buf_.substr(start, end + 4 - start);
    parse_head(&head, &h);
    const size_t length = std::stoul(h.headers["content-length"]);
    if (buf_.size() < end + 4 + length) return std::nullopt;
    part p{h.headers, buf_.substr(end + 4, length), steady::now()};
    buf_.erase(0, end + 4 + length);
    return p;
  }

  int fd_ = -1;
  std::string buf_;
  response head_;
  bool have_head_ = false;
};

}  // namespace serve_test
