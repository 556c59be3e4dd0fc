// One camera of the server: its single capture, shared by every client
// through a frame_slot, and its life across unplugging.
//
// MJPEG frames are published as the camera sent them. Raw frames go to the
// encoder pool and are published as JPEG. While the camera is gone, a
// "no signal" picture is published twice a second; when a device with the
// same serial number (or, for a camera without one, the same ids) comes
// back, the camera is opened again in the same mode and the stream resumes.
//
// Threads: the library's callback thread publishes frames; the event thread
// reports streams that end and hot-plug events; the camera's own supervisor
// thread reopens and ticks the "no signal" picture; HTTP threads read the
// slot and the stats and use the device through with_device().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common.h"
#include "../modes.h"
#include "frame_slot.h"
#include "jpeg_encoder.h"
#include "latency.h"
#include "thread_annotations.h"

namespace zelvo_serve {

struct camera_settings {
  zelvo_tools::device_choice choice;
  zelvo_tools::mode_request mode;
  int quality = 85;
  int encoders = 2;
};

// What /api/stats reports of a camera.
struct camera_stats {
  bool connected = false;
  std::string format;
  int width = 0, height = 0;
  double fps = 0;           // frames published per second, over the last second or so
  uint64_t captured = 0;    // frames the stream delivered
  uint64_t published = 0;   // frames handed to clients (after encoding, for raw cameras)
  uint64_t encode_skipped = 0, encode_failed = 0;
  uint64_t reconnects = 0;
  bool has_stream_stats = false;
  zelvo_stream_stats stream{};  // the library's counters of the current stream
};

class camera {
 public:
  camera(zelvo::context &ctx, camera_settings settings);
  ~camera();
  camera(const camera &) = delete;
  camera &operator=(const camera &) = delete;

  // Opens the camera and starts the stream; throws zelvo_tools::tool_error.
  void start();
  // Stops everything; the slot closes, so every client's stream ends.
  void stop();

  frame_slot &slot() { return slot_; }
  latency_log &latencies() { return latencies_; }
  camera_stats stats() SERVE_EXCLUDES(lock_, state_lock_);
  // "Zelvo Emulated Camera"
  std::string title() const SERVE_EXCLUDES(state_lock_);
  std::string serial() const SERVE_EXCLUDES(state_lock_);
  bool connected() const SERVE_EXCLUDES(state_lock_);

  // Runs fn with the open camera, under the camera's lock (so it is not
  // closed meanwhile); false, without calling it, while the camera is gone.
  bool with_device(const std::function<void(const zelvo::device_handle &)> &fn) SERVE_EXCLUDES(lock_);

  // Hot-plug, from the event thread: neither blocks. An arrival makes a
  // camera that is gone look for its serial number again.
  void device_arrived() SERVE_EXCLUDES(state_lock_);
  void device_left(uint8_t bus, uint8_t address) SERVE_EXCLUDES(state_lock_);

 private:
  void open_and_stream(const zelvo::device &dev) SERVE_REQUIRES(lock_) SERVE_EXCLUDES(state_lock_);
  zelvo::stream start_stream(const zelvo::device_handle &h, zelvo_stream_ctrl_block ctrl, zelvo_frame_format format);
  void close_stream() SERVE_REQUIRES(lock_) SERVE_EXCLUDES(state_lock_);
  std::optional<zelvo::device> find_again() SERVE_EXCLUDES(state_lock_);
  void supervise() SERVE_EXCLUDES(lock_, state_lock_);
  void on_frame(zelvo::frame_view f);
  void publish(std::shared_ptr<served_frame> f);
  void publish_no_signal() SERVE_EXCLUDES(state_lock_);
  static void stream_ended(zelvo_stream_handle *strmh, zelvo_error reason, void *self);

  zelvo::context &ctx_;
  const camera_settings settings_;
  frame_slot slot_;
  latency_log latencies_;
  std::unique_ptr<encoder_pool> encoders_;

  // The device: held while it is used, so that requests to it (which the
  // event thread completes) never wait on the event thread's callbacks.
  mutable mutex lock_;
  std::optional<zelvo::device_handle> handle_ SERVE_GUARDED_BY(lock_);
  std::optional<zelvo::stream> stream_ SERVE_GUARDED_BY(lock_);
  zelvo_tools::mode_request mode_ SERVE_GUARDED_BY(lock_);  // as negotiated first
  bool negotiated_ SERVE_GUARDED_BY(lock_) = false;

  // What the camera is and what happened to it: short holds only, also from
  // the event thread.
  mutable mutex state_lock_;
  std::condition_variable cond_;
  std::string serial_ SERVE_GUARDED_BY(state_lock_), title_ SERVE_GUARDED_BY(state_lock_);
  uint16_t vid_ SERVE_GUARDED_BY(state_lock_) = 0, pid_ SERVE_GUARDED_BY(state_lock_) = 0;
  uint8_t bus_ SERVE_GUARDED_BY(state_lock_) = 0, address_ SERVE_GUARDED_BY(state_lock_) = 0;
  zelvo_frame_format format_ SERVE_GUARDED_BY(state_lock_) = ZELVO_FRAME_FORMAT_ANY;
  int width_ SERVE_GUARDED_BY(state_lock_) = 0, height_ SERVE_GUARDED_BY(state_lock_) = 0;
  std::vector<uint8_t> no_signal_ SERVE_GUARDED_BY(state_lock_);
  bool connected_ SERVE_GUARDED_BY(state_lock_) = false;
  bool lost_ SERVE_GUARDED_BY(state_lock_) = false, arrived_ SERVE_GUARDED_BY(state_lock_) = false;
  bool stopping_ SERVE_GUARDED_BY(state_lock_) = false;
  uint64_t reconnects_ SERVE_GUARDED_BY(state_lock_) = 0;
  std::thread supervisor_;

  std::atomic<uint64_t> captured_{0}, published_{0};
  rate_meter rate_;
};

}  // namespace zelvo_serve
