// Frames lent instead of copied: a fixed set of buffers, allocated once,
// that a stream fills and hands out, and that come back when the last holder
// releases them. A pure core (no stream, no USB): the stream assembles into
// a buffer taken from here, delivers that same buffer, and the application
// may keep it past the next delivery by taking a reference.
//
// The pool outlives its owner while frames are out: close() gives up the
// owner's share, and the last release frees what is left. So a frame can be
// released from any thread, also after its stream was stopped or closed.
//
// Threads: every function may be called from any thread; the free list and
// the reference counts sit behind the pool's `lock_`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzelvo/libzelvo.h"
#include "lock.h"

namespace zelvo {

class frame_pool;

// One buffer: the record the application sees (its data and metadata point
// at the buffer's own memory) and what the pool keeps about it.
struct pooled_frame {
  frame_pool *pool;
  uint32_t refs;         // holders; 0: on the free list (guarded by pool->lock_)
  zelvo_frame frame;     // owns_data is 0: the buffers are the pool's
  uint8_t *image;        // image_capacity bytes
  uint8_t *meta;         // meta_capacity bytes
  pooled_frame *next_free;  // guarded by pool->lock_
};

class frame_pool {
 public:
  // `count` buffers of `image_bytes` and `meta_bytes` each, all allocated
  // now; null when memory can't be had (nothing kept).
  static frame_pool *create(unsigned count, size_t image_bytes, size_t meta_bytes);

  // A free buffer with one reference, its frame record cleared but for its
  // buffers; null when every buffer is out. Never waits.
  pooled_frame *take();
  // One more holder of a buffer that has at least one.
  void ref(pooled_frame *p);
  // One holder fewer; the last puts the buffer back (or frees the pool when
  // its owner closed it and this was the last buffer out).
  void unref(pooled_frame *p);
  // The owner is done: buffers on the free list go now, lent ones when they
  // come back, the pool with the last of them.
  void close();

  size_t image_capacity() const { return image_capacity_; }
  size_t meta_capacity() const { return meta_capacity_; }
  unsigned count() const { return count_; }
  unsigned out() const;  // buffers with at least one holder

  // The pool buffer of a frame record handed out by a pool, or null when the
  // record is no live pool's: any pointer may be asked about, since the
  // answer comes from the list of pools, not from reading around it.
  static pooled_frame *of(const zelvo_frame *frame);

 private:
  frame_pool() = default;
  ~frame_pool();
  // Gives up the lock, then frees the pool when its owner closed it and no
  // buffer is out: after that `this` is gone.
  void unlock_and_destroy_if_done() RELEASE(lock_);
  mutable mutex lock_;
  pooled_frame *buffers_ = nullptr;  // count_ records
  pooled_frame *free_ GUARDED_BY(lock_) = nullptr;
  unsigned count_ = 0;
  unsigned out_ GUARDED_BY(lock_) = 0;
  bool closed_ GUARDED_BY(lock_) = false;
  // Every live pool, for of(): a process has a handful at most.
  static mutex pools_lock_;
  static frame_pool *pools_ GUARDED_BY(pools_lock_);
  frame_pool *next_pool_ GUARDED_BY(pools_lock_) = nullptr;
  size_t image_capacity_ = 0, meta_capacity_ = 0;
};

}  // namespace zelvo
