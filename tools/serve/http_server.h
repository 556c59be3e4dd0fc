// The HTTP side of zelvo-serve, on libmicrohttpd: a daemon with its own
// polling threads, the routes, and the rules for who may write.
//
//   /                          the list of cameras (HTML), /api/cameras (JSON)
//   /stream, /snapshot         camera 0; also /?action=stream, /?action=snapshot
//   /cam/N/                    camera N's page; /cam/N/stream, /cam/N/snapshot
//   /cam/N/api/controls        GET: every control; PUT /cam/N/api/controls/NAME
//   /cam/N/api/formats, /cam/N/api/stats
//   /api/...                   camera 0's API
//   /static/...                the page's script and style
//
// Streams are answered by stream_client (suspended while they wait for a
// frame, so a waiting client costs no thread). Write calls need the token
// when the server listens beyond loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace zelvo_serve {

class camera;

struct listen_address {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
};

// Parses "ADDR:PORT", ":PORT", "PORT" or "[V6]:PORT"; throws zelvo_tools::usage_error.
listen_address parse_listen(const std::string &arg);

// Whether the address only reaches this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback(const std::string &host);

// Equal strings, in time that depends on their lengths only.
bool same_token(const std::string &given, const std::string &expected);

struct server_settings {
  listen_address listen;
  std::string token;          // required for writes beyond loopback; "" = none set
  unsigned threads = 2;       // polling threads of the daemon
  unsigned max_connections = 256;
  unsigned max_streams = 128;  // open /stream responses at once, over all cameras
};

class http_server {
 public:
  http_server(std::vector<camera *> cameras, server_settings settings);
  ~http_server();
  http_server(const http_server &) = delete;
  http_server &operator=(const http_server &) = delete;

  // Starts listening; throws zelvo_tools::tool_error when it can't.
  void start();
  // Ends every stream and stops the daemon; the cameras must still be
  // there (their slots close first, in stop_cameras()).
  void stop();

  uint16_t port() const { return port_; }
  std::string url() const;
  unsigned streams() const { return streams_.load(); }
  uint64_t frames_sent() const { return frames_sent_.load(); }

  // What the routes and the stream clients use.
  const std::vector<camera *> &cameras() const { return cameras_; }
  bool writes_allowed(MHD_Connection *c, std::string *why) const;
  bool stream_begins();  // false when max_streams are open
  void stream_ends(uint64_t frames_sent);
  void frame_sent() { frames_sent_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::vector<camera *> cameras_;
  server_settings settings_;
  bool loopback_;
  MHD_Daemon *daemon_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<unsigned> streams_{0};
  std::atomic<uint64_t> frames_sent_{0};
};

}  // namespace zelvo_serve
