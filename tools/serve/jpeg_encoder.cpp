/*
 * Turns raw camera frames into JPEGs with TurboJPEG, on worker threads. encode() first tries
 * planes(), which fills y_, u_ and v_; what that declines is converted to RGB for encode_rgb(),
 * and both ways end in finish(). In the pool, submit() copies a frame into a reused buffer and
 * queues it, work() encodes it, and deliver() passes it on if it is newer than the last one
 * delivered. lock_ guards the queue, the spare frames and most counters; deliver_lock_ guards the
 * order.
 */
#include "jpeg_encoder.h"

#include <algorithm>
#include <cmath>

#include <turbojpeg.h>

#include <cstring>

namespace zelvo_serve {

jpeg_encoder::jpeg_encoder(int quality) : tj_(tjInitCompress()), quality_(quality), rgb_(zelvo_allocate_frame(0)) {}

jpeg_encoder::~jpeg_encoder() {
  if (tj_) tjDestroy(tj_);
  zelvo_free_frame(rgb_);
}

// TurboJPEG allocated `buf`, so it is freed here on success and failure alike. After a failure
// `jpeg` keeps its earlier content.
bool jpeg_encoder::finish(unsigned char *buf, unsigned long size, int rc, std::vector<uint8_t> *jpeg) {
  if (rc == 0 && buf) jpeg->assign(buf, buf + size);
  tjFree(buf);
  return rc == 0;
}

namespace {

// Cameras send limited-range YUV (Y 16..235, U and V 16..240); JPEG's YCbCr is
// full range. Expanding each sample on the way into the planes keeps the
// colours a browser shows the ones the camera meant.
struct range_expansion {
  uint8_t luma[256], chroma[256];
  range_expansion() {
    for (int i = 0; i < 256; ++i) {
      // 16 becomes 0, 126 becomes 128 and 235 becomes 255; samples outside the range, such as 10
      // or 240, are clamped.
      luma[i] = uint8_t(std::clamp(std::lround((i - 16) * 255.0 / 219.0), 0L, 255L));
      // Neutral 128 stays 128. The clamp matters even in range: 240 gives 255.5, which rounds to
      // 256 and would be cast to 0.
      chroma[i] = uint8_t(std::clamp(std::lround((i - 128) * 255.0 / 224.0 + 128.0), 0L, 255L));
    }
  }
};
// Filled before main() and constant afterwards, so the workers share it without a lock.
const range_expansion kExpand;

}  // namespace

// Splits the frame into the planes TurboJPEG takes; false for formats that
// have none here, or a frame shorter than its size says.
bool jpeg_encoder::planes(const zelvo_frame &f, int *subsamp) {
  const size_t w = f.width, h = f.height;
  const uint8_t *src = static_cast<const uint8_t *>(f.data);
  switch (f.frame_format) {
    case ZELVO_FRAME_FORMAT_YUYV:
    case ZELVO_FRAME_FORMAT_UYVY: {
      const size_t stride = f.row_stride ? f.row_stride : w * 2;
      // The last row needs no padding: 640 x 480 with a stride of 1344 needs 1344 * 479 + 1280 =
      // 645056 bytes. encode() has already refused h = 0, which would wrap h - 1.
      if (w % 2 || stride < w * 2 || f.data_size < stride * (h - 1) + w * 2) return false;
      // Four bytes hold two pixels: YUYV has Y at 0 and 2, U at 1, V at 3; UYVY has Y at 1 and 3,
      // U at 0, V at 2.
      const int yo = f.frame_format == ZELVO_FRAME_FORMAT_YUYV ? 0 : 1, uo = yo ? 0 : 1;
      y_.resize(w * h);
      u_.resize(w / 2 * h);
      v_.resize(w / 2 * h);
      for (size_t r = 0; r < h; ++r) {
        const uint8_t *s = src + r * stride;
        uint8_t *y = &y_[r * w], *u = &u_[r * w / 2], *v = &v_[r * w / 2];
        for (size_t x = 0; x < w / 2; ++x, s += 4) {
          y[2 * x] = kExpand.luma[s[yo]];
          y[2 * x + 1] = kExpand.luma[s[yo + 2]];
          u[x] = kExpand.chroma[s[uo]];
          v[x] = kExpand.chroma[s[uo + 2]];
        }
      }
      *subsamp = TJSAMP_422;
      return true;
    }
    case ZELVO_FRAME_FORMAT_NV12: {
      if (w % 2 || h % 2 || f.data_size < w * h * 3 / 2) return false;
      y_.resize(w * h);
      for (size_t i = 0; i < w * h; ++i) y_[i] = kExpand.luma[src[i]];
      u_.resize(w / 2 * h / 2);
      v_.resize(w / 2 * h / 2);
      // One U, V pair serves a 2 x 2 block: a 4 x 2 frame is 8 luma bytes and then 2 pairs, 12
      // bytes in all.
      const uint8_t *uv = src + w * h;
      for (size_t i = 0; i < w / 2 * h / 2; ++i) {
        u_[i] = kExpand.chroma[uv[2 * i]];
        v_[i] = kExpand.chroma[uv[2 * i + 1]];
      }
      *subsamp = TJSAMP_420;
      return true;
    }
    case ZELVO_FRAME_FORMAT_GRAY8:
      if (f.data_size < w * h) return false;
      y_.assign(src, src + w * h);
      *subsamp = TJSAMP_GRAY;
      return true;
    default:
      return false;
  }
}

bool jpeg_encoder::encode(const zelvo_frame &frame, std::vector<uint8_t> *jpeg) {
  if (!tj_ || !frame.width || !frame.height || !frame.data) return false;
  int subsamp = 0;
  if (planes(frame, &subsamp)) {
    // For grey, u_ and v_ may be empty or left from an earlier frame; TJSAMP_GRAY uses the first
    // plane alone. The null strides below mean planes without padding.
    const unsigned char *p[3] = {y_.data(), u_.data(), v_.data()};
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    const int rc = tjCompressFromYUVPlanes(tj_, p, int(frame.width), nullptr, int(frame.height), subsamp, &buf,
                                           &size, quality_, TJFLAG_FASTDCT);
    return finish(buf, size, rc, jpeg);
  }
  // Anything else the library can turn into RGB.
  if (zelvo_any2rgb(const_cast<zelvo_frame *>(&frame), rgb_) != ZELVO_SUCCESS) return false;
  return encode_rgb(static_cast<const uint8_t *>(rgb_->data), int(rgb_->width), int(rgb_->height), jpeg);
}

bool jpeg_encoder::encode_rgb(const uint8_t *rgb, int width, int height, std::vector<uint8_t> *jpeg) {
  if (!tj_) return false;
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj_, rgb, width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420, quality_, TJFLAG_FASTDCT);
  return finish(buf, size, rc, jpeg);
}

encoder_pool::encoder_pool(int threads, int quality, done_fn done)
    : done_(std::move(done)), quality_(quality), capacity_(size_t(threads > 0 ? threads : 1)) {
  for (size_t i = 0; i < capacity_; ++i) threads_.emplace_back([this] { work(); });
}

// Waiting frames are dropped, not encoded. The joins come before the freeing because a busy worker
// still puts its frame into spare_.
encoder_pool::~encoder_pool() {
  {
    lock_guard g(lock_);
    // Set under the lock, so a worker between testing the condition and going to sleep can't miss
    // the wake-up.
    stopping_ = true;
  }
  cond_.notify_all();
  for (std::thread &t : threads_) t.join();
  lock_guard g(lock_);
  for (zelvo_frame *f : queue_) zelvo_free_frame(f);
  for (zelvo_frame *f : spare_) zelvo_free_frame(f);
}

void encoder_pool::submit(const zelvo_frame &frame) {
  zelvo_frame *copy = nullptr;
  {
    lock_guard g(lock_);
    if (!spare_.empty()) {
      copy = spare_.back();
      spare_.pop_back();
    }
  }
  if (!copy) copy = zelvo_allocate_frame(0);
  if (!copy || zelvo_duplicate_frame(const_cast<zelvo_frame *>(&frame), copy) != ZELVO_SUCCESS) {
    zelvo_free_frame(copy);
    lock_guard g(lock_);
    ++failed_;
    return;
  }
  {
    lock_guard g(lock_);
    // With a capacity of 2 and frames 5 and 6 waiting, frame 7 sends 5 to spare_ and leaves 6 and
    // 7. Frames being encoded don't count.
    if (queue_.size() >= capacity_) {
      spare_.push_back(queue_.front());
      queue_.pop_front();
      ++skipped_;
    }
    queue_.push_back(copy);
  }
  cond_.notify_one();
}

void encoder_pool::work() {
  // One encoder per worker, as the handle and scratch planes can't be shared; encoding then runs
  // outside the lock.
  jpeg_encoder encoder(quality_);
  std::vector<uint8_t> jpeg;
  for (;;) {
    zelvo_frame *f = nullptr;
    {
      lock_guard g(lock_);
      g.wait(cond_, [this]() SERVE_REQUIRES(lock_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      f = queue_.front();
      queue_.pop_front();
    }
    if (encoder.encode(*f, &jpeg)) {
      deliver(*f, jpeg);
    } else {
      lock_guard g(lock_);
      ++failed_;
    }
    // The frame is given back only now because deliver() lends it to done_; once in spare_,
    // submit() may overwrite it.
    lock_guard g(lock_);
    spare_.push_back(f);
  }
}

// done_ runs under deliver_lock_, so it must not call restart_order() or skipped(), which take the
// same lock.
void encoder_pool::deliver(const zelvo_frame &raw, std::vector<uint8_t> &jpeg) {
  lock_guard g(deliver_lock_);
  // Sequence numbers wrap: "newer" is a forward distance under half the range.
  if (any_done_ && int32_t(raw.sequence - newest_done_) <= 0) {
    // After 10, frame 9 gives -1 and a second 10 gives 0, so both are dropped; after 4294967295,
    // frame 1 gives 2 and passes.
    ++out_of_order_;
    return;
  }
  newest_done_ = raw.sequence;
  any_done_ = true;
  done_(raw, jpeg);
}

// Without this, a stream starting again at 0 after frame 5000 would be dropped until it passed
// 5000.
void encoder_pool::restart_order() {
  lock_guard g(deliver_lock_);
  any_done_ = false;
}

// Adds frames pushed out of the queue to those finished too late. The two locks are taken in turn,
// never together, so no lock order arises.
uint64_t encoder_pool::skipped() const {
  uint64_t late = 0;
  {
    lock_guard g(deliver_lock_);
    late = out_of_order_;
  }
  lock_guard g(lock_);
  return skipped_ + late;
}

uint64_t encoder_pool::failed() const {
  lock_guard g(lock_);
  return failed_;
}

}  // namespace zelvo_serve
