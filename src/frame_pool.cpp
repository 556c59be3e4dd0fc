// The pool of lent frames (frame_pool.h).
#include "frame_pool.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelvo {

mutex frame_pool::pools_lock_;
frame_pool *frame_pool::pools_ = nullptr;

frame_pool *frame_pool::create(unsigned count, size_t image_bytes, size_t meta_bytes) {
  if (count == 0) return nullptr;
  void *mem = std::calloc(1, sizeof(frame_pool));
  if (!mem) return nullptr;
  frame_pool *pool = new (mem) frame_pool;
  pool->buffers_ = static_cast<pooled_frame *>(std::calloc(count, sizeof(pooled_frame)));
  bool ok = pool->buffers_ != nullptr;
  for (unsigned i = 0; ok && i < count; ++i) {
    pooled_frame &p = pool->buffers_[i];
    p.image = static_cast<uint8_t *>(std::malloc(image_bytes ? image_bytes : 1));
    p.meta = static_cast<uint8_t *>(std::malloc(meta_bytes ? meta_bytes : 1));
    ok = p.image && p.meta;
    pool->count_ = i + 1;
  }
  if (!ok) {
    pool->~frame_pool();
    std::free(mem);
    return nullptr;
  }
  pool->image_capacity_ = image_bytes;
  pool->meta_capacity_ = meta_bytes;
  {
    // Nobody else sees the pool yet; the lock is for the rule, and costs nothing.
    scoped_lock hold(pool->lock_);
    for (unsigned i = count; i-- > 0;) {
      pooled_frame &p = pool->buffers_[i];
      p.pool = pool;
      p.next_free = pool->free_;
      pool->free_ = &p;
    }
  }
  scoped_lock hold(pools_lock_);
  pool->next_pool_ = pools_;
  pools_ = pool;
  return pool;
}

frame_pool::~frame_pool() {
  {
    scoped_lock hold(pools_lock_);
    for (frame_pool **at = &pools_; *at; at = &(*at)->next_pool_)
      if (*at == this) {
        *at = next_pool_;
        break;
      }
  }
  for (unsigned i = 0; buffers_ && i < count_; ++i) {
    std::free(buffers_[i].image);
    std::free(buffers_[i].meta);
  }
  std::free(buffers_);
  lock_.destroy();
}

pooled_frame *frame_pool::take() {
  pooled_frame *p;
  {
    scoped_lock hold(lock_);
    p = closed_ ? nullptr : free_;
    if (p) {
      free_ = p->next_free;
      p->next_free = nullptr;
      p->refs = 1;
      ++out_;
    }
  }
  if (p) {
    std::memset(&p->frame, 0, sizeof p->frame);
    p->frame.data = p->image;
  }
  return p;
}

void frame_pool::ref(pooled_frame *p) {
  scoped_lock hold(lock_);
  ++p->refs;
}

void frame_pool::unref(pooled_frame *p) {
  lock_.lock();
  if (p->refs == 0 || --p->refs != 0) {
    lock_.unlock();
    return;
  }
  --out_;
  p->next_free = free_;
  free_ = p;
  unlock_and_destroy_if_done();
}

void frame_pool::close() {
  lock_.lock();
  closed_ = true;
  unlock_and_destroy_if_done();
}

void frame_pool::unlock_and_destroy_if_done() {
  const bool done = closed_ && out_ == 0;
  lock_.unlock();
  if (!done) return;
  this->~frame_pool();
  std::free(this);
}

unsigned frame_pool::out() const {
  scoped_lock hold(lock_);
  return out_;
}

pooled_frame *frame_pool::of(const zelvo_frame *frame) {
  if (!frame) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
  pooled_frame *found = nullptr;
  scoped_lock hold(pools_lock_);
  for (frame_pool *pool = pools_; pool && !found; pool = pool->next_pool_) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(pool->buffers_);
    if (at < first || at >= first + pool->count_ * sizeof(pooled_frame)) continue;
    const size_t index = (at - first) / sizeof(pooled_frame);
    if (&pool->buffers_[index].frame == frame) found = &pool->buffers_[index];
  }
  return found;
}

}  // namespace zelvo
