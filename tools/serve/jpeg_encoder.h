// JPEG encoding of raw camera frames with libjpeg-turbo, and the pool of
// worker threads that does it off the stream's own thread.
//
// Packed YUV goes to the encoder as planes, with no RGB step in between:
// YUYV and UYVY as 4:2:2, NV12 as 4:2:0, GRAY8 as grey. Other raw formats go
// through the library's RGB conversion first.
#pragma once

#include <libzelvo/libzelvo.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "thread_annotations.h"

namespace zelvo_serve {

// One encoder (a TurboJPEG handle and its scratch planes); one thread at a time.
class jpeg_encoder {
 public:
  explicit jpeg_encoder(int quality);
  ~jpeg_encoder();
  jpeg_encoder(const jpeg_encoder &) = delete;
  jpeg_encoder &operator=(const jpeg_encoder &) = delete;

  // Encodes a raw frame; false for a format or size it can't take.
  bool encode(const zelvo_frame &frame, std::vector<uint8_t> *jpeg);
  // Encodes packed 8-bit RGB.
  bool encode_rgb(const uint8_t *rgb, int width, int height, std::vector<uint8_t> *jpeg);

 private:
  bool planes(const zelvo_frame &frame, int *subsamp);
  bool finish(unsigned char *buf, unsigned long size, int rc, std::vector<uint8_t> *jpeg);
  void *tj_;
  int quality_;
  std::vector<uint8_t> y_, u_, v_;
  zelvo_frame *rgb_;
};

// Encodes frames on `threads` workers and hands each JPEG to `done`, in
// camera order: a frame that finishes after a newer one is dropped. At most
// `threads` frames wait; when more come, the oldest waiting one is skipped,
// so a camera faster than the encoders loses frames, not memory.
class encoder_pool {
 public:
  using done_fn = std::function<void(const zelvo_frame &raw, std::vector<uint8_t> &jpeg)>;
  encoder_pool(int threads, int quality, done_fn done);
  ~encoder_pool();
  encoder_pool(const encoder_pool &) = delete;
  encoder_pool &operator=(const encoder_pool &) = delete;

  // Copies the frame and queues it. Called on the stream's callback thread.
  void submit(const zelvo_frame &frame) SERVE_EXCLUDES(lock_);
  // A new stream of the camera: its sequence numbers start again.
  void restart_order() SERVE_EXCLUDES(deliver_lock_);
  uint64_t skipped() const SERVE_EXCLUDES(lock_, deliver_lock_);
  uint64_t failed() const SERVE_EXCLUDES(lock_);

 private:
  void work();
  done_fn done_;
  int quality_;
  mutable mutex lock_;
  std::condition_variable cond_;
  std::deque<zelvo_frame *> queue_ SERVE_GUARDED_BY(lock_);
  std::vector<zelvo_frame *> spare_ SERVE_GUARDED_BY(lock_);  // frames to reuse
  size_t capacity_;
  // Handing JPEGs on, one at a time and in camera order.
  void deliver(const zelvo_frame &raw, std::vector<uint8_t> &jpeg) SERVE_EXCLUDES(deliver_lock_);
  mutable mutex deliver_lock_;
  uint32_t newest_done_ SERVE_GUARDED_BY(deliver_lock_) = 0;
  bool any_done_ SERVE_GUARDED_BY(deliver_lock_) = false;
  uint64_t out_of_order_ SERVE_GUARDED_BY(deliver_lock_) = 0;
  bool stopping_ SERVE_GUARDED_BY(lock_) = false;
  uint64_t skipped_ SERVE_GUARDED_BY(lock_) = 0, failed_ SERVE_GUARDED_BY(lock_) = 0;
  std::vector<std::thread> threads_;
};

}  // namespace zelvo_serve
