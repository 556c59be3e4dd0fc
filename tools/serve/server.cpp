/*
 * Builds the parts of a running server in order and takes them down again. start makes the camera
 * objects, registers for hot-plug events, starts the cameras and then the HTTP server; events are
 * passed on to every camera. stop begins at the HTTP side, which holds plain pointers to the
 * cameras that cameras_ owns.
 */
#include "server.h"

#include <cstdio>

namespace zelvo_serve {

serve_options one_camera(const std::string &serial, const zelvo_tools::mode_request &mode) {
  serve_options o;
  zelvo_tools::device_choice choice;
  choice.serial = serial;
  o.cameras.push_back(choice);
  o.mode = mode;
  o.http.listen.port = 0;
  o.quiet = true;
  return o;
}

server::server(serve_options options) : options_(std::move(options)) {}

server::~server() { stop(); }

void server::start() {
  std::vector<zelvo_tools::device_choice> choices = options_.cameras;
  // A default choice stands for the first camera, so the list the HTTP server gets is never empty.
  if (choices.empty()) choices.emplace_back();
  for (const zelvo_tools::device_choice &choice : choices) {
    camera_settings s;
    s.choice = choice;
    s.mode = options_.mode;
    s.quality = options_.quality;
    s.encoders = options_.encoders;
    cameras_.push_back(std::make_unique<camera>(ctx_, s));
  }
  // Before the cameras open, so that no arrival or departure goes unseen.
  // Without hot-plug support, a camera that leaves is still looked for again.
  hotplug_ = zelvo_set_hotplug_callback(ctx_.get(), &server::on_hotplug, this, 0) == ZELVO_SUCCESS;
  for (const auto &cam : cameras_) cam->start();
  std::vector<camera *> raw;
  for (const auto &cam : cameras_) raw.push_back(cam.get());
  http_ = std::make_unique<http_server>(raw, options_.http);
  http_->start();
}

// A second call, such as the destructor's after an explicit stop, finds nothing left to do. The
// callback is removed before cameras_ is cleared, because on_hotplug walks that list.
void server::stop() {
  if (http_) http_->stop();
  for (const auto &cam : cameras_) cam->stop();
  if (hotplug_) zelvo_set_hotplug_callback(ctx_.get(), nullptr, nullptr, 0);
  hotplug_ = false;
  http_.reset();
  cameras_.clear();
}

void server::on_hotplug(zelvo_context *, zelvo_device *dev, zelvo_hotplug_event event, void *self) {
  auto *s = static_cast<server *>(self);
  for (const auto &cam : s->cameras_) {
    if (event == ZELVO_HOTPLUG_ARRIVED)
      cam->device_arrived();
    else
      cam->device_left(zelvo_get_bus_number(dev), zelvo_get_device_address(dev));
  }
}

std::string server::status_line() const {
  std::string s;
  char buf[160];
  for (size_t n = 0; n < cameras_.size(); ++n) {
    const camera_stats st = cameras_[n]->stats();
    if (st.connected)
      std::snprintf(buf, sizeof buf, "cam%zu %.1f fps", n, st.fps);
    else
      std::snprintf(buf, sizeof buf, "cam%zu no signal", n);
    s += (n ? " | " : "") + std::string(buf);
  }
  // The slowest camera's 99th percentile, not one over all frames together.
  double p99 = 0;
  for (const auto &cam : cameras_) p99 = std::max(p99, cam->latencies().percentile_ms(99));
  std::snprintf(buf, sizeof buf, " | %u clients | %llu frames sent | p99 %.1f ms", http_ ? http_->streams() : 0,
                (unsigned long long)(http_ ? http_->frames_sent() : 0), p99);
  return s + buf;
}

}  // namespace zelvo_serve
