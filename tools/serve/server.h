// zelvo-serve put together: the library context, one camera object per
// camera asked for, the hot-plug callback that tells them what comes and
// goes, and the HTTP server in front. main() runs one; tests run one in
// their own process, against emulated cameras.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../common.h"
#include "../modes.h"
#include "camera.h"
#include "http_server.h"

namespace zelvo_serve {

struct serve_options {
  std::vector<zelvo_tools::device_choice> cameras;  // empty: the first camera
  zelvo_tools::mode_request mode;
  int quality = 85;
  int encoders = 2;
  server_settings http;
  bool quiet = false;
};

// One camera by serial number in a mode, on 127.0.0.1 at a port of the
// system's choice, quiet: how programs that embed a server start one.
serve_options one_camera(const std::string &serial, const zelvo_tools::mode_request &mode);

// The command line; throws zelvo_tools::usage_error. --help prints and exits.
serve_options parse_options(int argc, char **argv);

class server {
 public:
  explicit server(serve_options options);
  ~server();
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  // Opens every camera and starts listening; throws zelvo_tools::tool_error.
  void start();
  // Ends the streams, stops listening, closes the cameras.
  void stop();

  http_server &http() { return *http_; }
  const std::vector<std::unique_ptr<camera>> &cameras() const { return cameras_; }
  // "cam0 30.0 fps | 3 clients | 1234 frames sent | p99 0.8 ms"
  std::string status_line() const;

 private:
  static void on_hotplug(zelvo_context *ctx, zelvo_device *dev, zelvo_hotplug_event event, void *self);
  serve_options options_;
  zelvo::context ctx_;
  std::vector<std::unique_ptr<camera>> cameras_;
  std::unique_ptr<http_server> http_;
  bool hotplug_ = false;
};

}  // namespace zelvo_serve
