// MJPEG frames decoded on a pool of threads and handed out in the order they
// came in. A pure core: it knows frames, not streams or USB. The stream feeds
// it the frames it completes and hands its results to the application; tests
// and benchmarks drive it directly.
//
// Each of a fixed number of slots carries one frame from submit() to next():
// waiting for a worker, being decoded, decoded and waiting for its turn. The
// decoded image goes into a buffer of the workers' frame pool (width x
// height x bytes per pixel, all allocated at start), which next() lends to
// the caller until it is released; every worker owns its decompressor. Once
// started nothing is allocated per frame (libjpeg's own working memory
// aside, which it takes and gives back inside each decode).
//
// Threads: submit() from one producer thread, next() from one consumer
// thread, release() from any thread, also after stop() or destruction (the
// frame pool outlives the workers while frames are out); the workers are
// the pool's own. All shared state sits behind `lock`.
#pragma once

#include "lock.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "frame_pool.h"
#include "libzelvo/libzelvo.h"

namespace zelvo {

class decode_workers {
 public:
  struct settings {
    unsigned threads = 1;   // 1 to 64
    unsigned slots = 0;     // frames queued or decoding at once; 0: twice the threads
    unsigned lendable = 2;  // decoded frames the caller may hold at once
    zelvo_frame_format format = ZELVO_FRAME_FORMAT_RGB;  // RGB, BGR or GRAY8
    uint32_t width = 0, height = 0;
    // A frame that fails to decode is skipped by next() (counted in
    // failed()); otherwise it is handed out with ZELVO_FRAME_FLAG_ERROR and
    // unspecified pixels.
    bool drop_failed = false;
    // Called (on a worker thread, or in stop()) when the pool is done with a
    // submitted input: decoded, failed, or discarded at stop.
    void (*input_done)(void *owner, void *token) = nullptr;
    // Called on a worker thread, outside the pool's lock, when a frame is
    // decoded (or failed): next() may have one now.
    void (*decoded)(void *owner) = nullptr;
    // Called in next(), under the pool's lock, for each failed frame it
    // drops (drop_failed).
    void (*dropped)(void *owner) = nullptr;
    void *owner = nullptr;
  };

  decode_workers() = default;
  ~decode_workers();
  decode_workers(const decode_workers &) = delete;
  decode_workers &operator=(const decode_workers &) = delete;

  // Allocates the slots and starts the threads; INVALID_PARAM for settings
  // out of range, NO_MEM (nothing kept) when memory or a thread can't be had.
  zelvo_error start(const settings &s);

  // Queues a frame; `in` must stay valid until input_done is called with
  // `token`. False when every slot is taken (the caller drops the frame) or
  // the pool is not running; input_done is then not called.
  bool submit(const zelvo_frame *in, void *token);

  // The oldest submitted frame once it is decoded (its sequence, times and
  // flags are the input's, ZELVO_FRAME_FLAG_ERROR added when it failed),
  // waiting up to `timeout_ns` (< 0: without limit, 0: not at all). Null on
  // timeout or once stop() began. The frame stays the caller's until
  // release().
  zelvo_frame *next(int64_t timeout_ns);

  // Whether next(0) would hand out a frame now (or skip failed ones to one).
  bool has_next();

  // Gives a frame that next() handed out back to the pool (the frame pool's
  // unref: any thread, any time).
  static void release(zelvo_frame *decoded);

  // Ends the workers: decodes in progress finish, queued inputs are handed
  // back undecoded (input_done), a waiting next() returns null. Frames still
  // held stay valid until they are released.
  void stop();

  uint64_t decoded() const;  // frames decoded without error
  uint64_t failed() const;   // frames that failed to decode (dropped or flagged)

 private:
  enum class slot_state : uint8_t { free, queued, decoding, decoded };
  struct slot {
    slot_state state;
    const zelvo_frame *in;
    void *token;
    uint64_t ticket;  // its place in submission order
    pooled_frame *out;
    bool failed;
  };
  static void *worker_main(void *self);
  void work();
  void decode_one(class mjpeg_decoder &decoder, slot &s);  // outside the lock
  void hand_back(slot &s);
  void drop_slots();
  slot *find(slot_state state, uint64_t ticket) REQUIRES(lock_);  // ticket 0: the oldest in that state

  settings settings_;
  slot *slots_ = nullptr;  // slot_count_ of them, in any order: tickets order them
  unsigned slot_count_ = 0;
  pthread_t *threads_ = nullptr;
  unsigned thread_count_ = 0;
  frame_pool *outputs_ = nullptr;
  mutable mutex lock_;
  pthread_cond_t work_ = PTHREAD_COND_INITIALIZER;   // a frame was queued, or stop
  pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;   // a frame was decoded or released, or stop
  uint64_t next_ticket_ GUARDED_BY(lock_) = 1;  // given to the next submitted frame
  uint64_t next_out_ GUARDED_BY(lock_) = 1;     // the ticket next() hands out next
  bool running_ GUARDED_BY(lock_) = false;
  uint64_t decoded_ GUARDED_BY(lock_) = 0, failed_ GUARDED_BY(lock_) = 0;
};

}  // namespace zelvo
