// The newest frame of one camera, shared by every client that streams it.
//
// A camera publishes each frame once, as a finished multipart part (part
// header, JPEG bytes, trailing CRLF), and every client sends those same bytes.
// A client remembers the generation it sent last and asks for the next one:
// when it is behind it gets the newest frame (the ones between are skipped,
// never queued), when it is up to date it leaves a wake-up for the next
// publish. So a client holds at most one frame, however slowly it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "thread_annotations.h"

namespace zelvo_serve {

// Counts the frames in memory (in slots, or held by clients mid-send): the
// measure of what the server holds, whatever its viewers do.
struct frame_census {
  frame_census();
  ~frame_census();
  frame_census(const frame_census &) = delete;
  frame_census &operator=(const frame_census &) = delete;
  static long alive();
  static long peak();         // the most alive at once since reset_peak()
  static void reset_peak();
};

struct served_frame {
  frame_census census;
  std::vector<uint8_t> part;  // "--boundary ... \r\n\r\n" + JPEG + "\r\n"
  size_t jpeg_offset = 0, jpeg_size = 0;
  uint32_t sequence = 0;
  int64_t completed_ns = 0;   // CLOCK_MONOTONIC when the camera completed it; 0 for "no signal"
  bool no_signal = false;

  const uint8_t *jpeg() const { return part.data() + jpeg_offset; }
};
using frame_ptr = std::shared_ptr<const served_frame>;

// The boundary between the parts of /stream.
extern const char *const kBoundary;

// Builds a part around a JPEG: one allocation, the JPEG copied once. Its
// header carries the frame's sequence number (X-Sequence) and completion
// time in seconds on CLOCK_MONOTONIC (X-Timestamp), for clients that look
// for gaps or measure latency.
std::shared_ptr<served_frame> make_part(const uint8_t *jpeg, size_t size, uint32_t sequence, int64_t completed_ns);

// CLOCK_MONOTONIC now, in nanoseconds.
int64_t monotonic_ns();

class frame_slot {
 public:
  using waker = std::function<void()>;
  // A kept wake-up, by number, for cancel().
  struct waiter_token {
    uint64_t id = 0;  // 0: none kept
  };

  // Makes `f` the newest frame and runs every waiting client's wake-up once
  // (outside the lock).
  void publish(frame_ptr f) SERVE_EXCLUDES(lock_);

  // The newest frame newer than `*seen` (then `*seen` becomes its generation
  // and `*skipped` the frames passed over), or null: then, while still under
  // the lock, `arm` runs and `wake` is kept for the next publish, so no
  // publish can slip in between the look and the wait. Null after close().
  frame_ptr next(uint64_t *seen, uint64_t *skipped, const std::function<void()> &arm, waker wake,
                 waiter_token *token) SERVE_EXCLUDES(lock_);

  // Forgets a kept wake-up (a client that goes away).
  void cancel(waiter_token *token) SERVE_EXCLUDES(lock_);

  // The newest frame, or null.
  frame_ptr latest() const SERVE_EXCLUDES(lock_);
  uint64_t generation() const SERVE_EXCLUDES(lock_);

  // No more frames: wakes every waiter, and next() returns null from now on.
  void close() SERVE_EXCLUDES(lock_);
  bool closed() const SERVE_EXCLUDES(lock_);

 private:
  using waiter_list = std::list<std::pair<uint64_t, waker>>;
  waiter_list take_waiters() SERVE_REQUIRES(lock_);
  mutable mutex lock_;
  frame_ptr latest_ SERVE_GUARDED_BY(lock_);
  uint64_t generation_ SERVE_GUARDED_BY(lock_) = 0;
  bool closed_ SERVE_GUARDED_BY(lock_) = false;
  waiter_list waiters_ SERVE_GUARDED_BY(lock_);
  uint64_t next_waiter_ SERVE_GUARDED_BY(lock_) = 0;
};

}  // namespace zelvo_serve
