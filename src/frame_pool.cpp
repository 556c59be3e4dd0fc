// The pool of lent frames (frame_pool.h).
#include "frame_pool.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelvo {

namespace {
// Every live pool, for of(): a process has a handful at most.
pthread_mutex_t pools_lock = PTHREAD_MUTEX_INITIALIZER;
frame_pool *pools = nullptr;  // guarded by pools_lock
}  // namespace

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
  for (unsigned i = count; i-- > 0;) {
    pooled_frame &p = pool->buffers_[i];
    p.pool = pool;
    p.next_free = pool->free_;
    pool->free_ = &p;
  }
  pthread_mutex_lock(&pools_lock);
  pool->next_pool_ = pools;
  pools = pool;
  pthread_mutex_unlock(&pools_lock);
  return pool;
}

frame_pool::~frame_pool() {
  pthread_mutex_lock(&pools_lock);
  for (frame_pool **at = &pools; *at; at = &(*at)->next_pool_)
    if (*at == this) {
      *at = next_pool_;
      break;
    }
  pthread_mutex_unlock(&pools_lock);
  for (unsigned i = 0; buffers_ && i < count_; ++i) {
    std::free(buffers_[i].image);
    std::free(buffers_[i].meta);
  }
  std::free(buffers_);
  pthread_mutex_destroy(&lock);
}

pooled_frame *frame_pool::take() {
  pthread_mutex_lock(&lock);
  pooled_frame *p = closed_ ? nullptr : free_;
  if (p) {
    free_ = p->next_free;
    p->next_free = nullptr;
    p->refs = 1;
    ++out_;
  }
  pthread_mutex_unlock(&lock);
  if (p) {
    std::memset(&p->frame, 0, sizeof p->frame);
    p->frame.data = p->image;
  }
  return p;
}

void frame_pool::ref(pooled_frame *p) {
  pthread_mutex_lock(&lock);
  ++p->refs;
  pthread_mutex_unlock(&lock);
}

void frame_pool::unref(pooled_frame *p) {
  pthread_mutex_lock(&lock);
  if (p->refs == 0 || --p->refs != 0) {
    pthread_mutex_unlock(&lock);
    return;
  }
  --out_;
  p->next_free = free_;
  free_ = p;
  if (!destroy_if_done()) pthread_mutex_unlock(&lock);
}

void frame_pool::close() {
  pthread_mutex_lock(&lock);
  closed_ = true;
  if (!destroy_if_done()) pthread_mutex_unlock(&lock);
}

// Called with the lock held; on true the lock and the pool are gone.
bool frame_pool::destroy_if_done() {
  if (!closed_ || out_ != 0) return false;
  pthread_mutex_unlock(&lock);
  this->~frame_pool();
  std::free(this);
  return true;
}

unsigned frame_pool::out() const {
  pthread_mutex_t *m = const_cast<pthread_mutex_t *>(&lock);
  pthread_mutex_lock(m);
  const unsigned n = out_;
  pthread_mutex_unlock(m);
  return n;
}

pooled_frame *frame_pool::of(const zelvo_frame *frame) {
  if (!frame) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
  pooled_frame *found = nullptr;
  pthread_mutex_lock(&pools_lock);
  for (frame_pool *pool = pools; pool && !found; pool = pool->next_pool_) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(pool->buffers_);
    if (at < first || at >= first + pool->count_ * sizeof(pooled_frame)) continue;
    const size_t index = (at - first) / sizeof(pooled_frame);
    if (&pool->buffers_[index].frame == frame) found = &pool->buffers_[index];
  }
  pthread_mutex_unlock(&pools_lock);
  return found;
}

}  // namespace zelvo
