// The MJPEG decode workers (decode_workers.h).
#include "decode_workers.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "internal.h"
#include "mjpeg_decoder.h"

namespace zelvo {

namespace {

size_t bytes_per_pixel(zelvo_frame_format f) { return f == ZELVO_FRAME_FORMAT_GRAY8 ? 1 : 3; }

// Absolute CLOCK_MONOTONIC deadline `ns` from now.
timespec deadline_after(int64_t ns) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t total = int64_t(t.tv_nsec) + ns % 1000000000;
  t.tv_sec += time_t(ns / 1000000000 + total / 1000000000);
  t.tv_nsec = long(total % 1000000000);
  return t;
}

}  // namespace

decode_workers::~decode_workers() {
  stop();
  free_slots();
  pthread_cond_destroy(&work_);
  pthread_cond_destroy(&done_);
  pthread_mutex_destroy(&lock);
}

void decode_workers::free_slots() {
  for (slot &s : slots_) std::free(s.out.data);
  slots_.clear();
}

zelvo_error decode_workers::start(const settings &s) {
  if (!threads_.empty() || running_) return ZELVO_ERROR_BUSY;
  if (s.threads < 1 || s.threads > 64 || s.width == 0 || s.height == 0) return ZELVO_ERROR_INVALID_PARAM;
  if (s.format != ZELVO_FRAME_FORMAT_RGB && s.format != ZELVO_FRAME_FORMAT_BGR && s.format != ZELVO_FRAME_FORMAT_GRAY8)
    return ZELVO_ERROR_INVALID_PARAM;
  const unsigned count = s.slots ? s.slots : 2 * s.threads;
  if (count > 256) return ZELVO_ERROR_INVALID_PARAM;
  size_t pixels, bytes;
  if (__builtin_mul_overflow(size_t(s.width), size_t(s.height), &pixels) ||
      __builtin_mul_overflow(pixels, bytes_per_pixel(s.format), &bytes))
    return ZELVO_ERROR_INVALID_PARAM;
  free_slots();
  settings_ = s;
  slots_.resize(count);
  for (slot &sl : slots_) {
    sl.out.data = std::malloc(bytes);
    if (!sl.out.data) {
      free_slots();
      return ZELVO_ERROR_NO_MEM;
    }
    sl.out.data_size = bytes;
    sl.out.width = s.width;
    sl.out.height = s.height;
    sl.out.frame_format = s.format;
    sl.out.row_stride = size_t(s.width) * bytes_per_pixel(s.format);
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_destroy(&done_);
  pthread_cond_init(&done_, &attr);
  pthread_condattr_destroy(&attr);
  {
    record_lock<decode_workers> hold(this);
    running_ = true;
    next_ticket_ = next_out_ = 1;
    decoded_ = failed_ = 0;
  }
  threads_.reserve(s.threads);
  for (unsigned i = 0; i < s.threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, worker_main, this) != 0) {
      stop();
      free_slots();
      return ZELVO_ERROR_NO_MEM;
    }
    threads_.push_back(t);
  }
  return ZELVO_SUCCESS;
}

decode_workers::slot *decode_workers::find(slot_state state, uint64_t ticket) {
  slot *best = nullptr;
  for (slot &s : slots_) {
    if (s.state != state) continue;
    if (ticket) {
      if (s.ticket == ticket) return &s;
    } else if (!best || s.ticket < best->ticket) {
      best = &s;
    }
  }
  return best;
}

bool decode_workers::submit(const zelvo_frame *in, void *token) {
  record_lock<decode_workers> hold(this);
  if (!running_) return false;
  slot *s = find(slot_state::free, 0);
  if (!s) return false;
  s->state = slot_state::queued;
  s->in = in;
  s->token = token;
  s->ticket = next_ticket_++;
  pthread_cond_signal(&work_);
  return true;
}

void *decode_workers::worker_main(void *self) {
  static_cast<decode_workers *>(self)->work();
  return nullptr;
}

void decode_workers::work() {
  mjpeg_decoder decoder;
  pthread_mutex_lock(&lock);
  for (;;) {
    slot *s = find(slot_state::queued, 0);
    if (!running_) break;
    if (!s) {
      pthread_cond_wait(&work_, &lock);
      continue;
    }
    s->state = slot_state::decoding;
    pthread_mutex_unlock(&lock);
    // The slot is this worker's alone while it decodes.
    decode_one(decoder, *s);
    pthread_mutex_lock(&lock);
    s->state = slot_state::decoded;
    (s->failed ? failed_ : decoded_)++;
    pthread_cond_broadcast(&done_);
  }
  pthread_mutex_unlock(&lock);
}

// Outside the lock: the slot is in state `decoding`, owned by the caller.
void decode_workers::decode_one(mjpeg_decoder &decoder, slot &s) {
  const zelvo_frame *in = s.in;
  _zelvo_copy_frame_stamps(in, &s.out);
  const bool fits = zelvo::enum_bits(in->frame_format) == ZELVO_FRAME_FORMAT_MJPEG && in->width == settings_.width &&
                    in->height == settings_.height && (in->data || in->data_size == 0);
  const zelvo_error err = fits ? decoder.decode(in, &s.out) : ZELVO_ERROR_INVALID_PARAM;
  s.failed = err != ZELVO_SUCCESS;
  if (s.failed) s.out.flags |= ZELVO_FRAME_FLAG_ERROR;
  hand_back(s);
}

void decode_workers::hand_back(slot &s) {
  if (settings_.input_done) settings_.input_done(settings_.owner, s.token);
  s.in = nullptr;
  s.token = nullptr;
}

zelvo_frame *decode_workers::next(int64_t timeout_ns) {
  record_lock<decode_workers> hold(this);
  const timespec until = deadline_after(timeout_ns > 0 ? timeout_ns : 0);
  for (;;) {
    if (!running_) return nullptr;
    slot *s = find(slot_state::decoded, next_out_);
    if (s) {
      ++next_out_;
      if (s->failed && settings_.drop_failed) {
        s->state = slot_state::free;
        continue;
      }
      s->state = slot_state::lent;
      return &s->out;
    }
    if (timeout_ns == 0) return nullptr;
    const int r = timeout_ns < 0 ? pthread_cond_wait(&done_, &lock) : pthread_cond_timedwait(&done_, &lock, &until);
    if (r == ETIMEDOUT) return nullptr;
  }
}

void decode_workers::release(zelvo_frame *decoded) {
  if (!decoded) return;
  record_lock<decode_workers> hold(this);
  for (slot &s : slots_)
    if (&s.out == decoded && s.state == slot_state::lent) {
      s.state = slot_state::free;
      return;
    }
}

void decode_workers::stop() {
  {
    record_lock<decode_workers> hold(this);
    running_ = false;
    pthread_cond_broadcast(&work_);
    pthread_cond_broadcast(&done_);
  }
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  threads_.clear();
  // No worker is left: what is still queued goes back undecoded (outside
  // the lock, since input_done may take the owner's locks), and what was
  // decoded but never handed out is free again.
  std::vector<slot *> undecoded;
  {
    record_lock<decode_workers> hold(this);
    for (slot &s : slots_) {
      if (s.state == slot_state::queued) undecoded.push_back(&s);
      if (s.state != slot_state::lent) s.state = slot_state::free;
    }
  }
  for (slot *s : undecoded) hand_back(*s);
}

uint64_t decode_workers::decoded() const {
  record_lock<decode_workers> hold(const_cast<decode_workers *>(this));
  return decoded_;
}

uint64_t decode_workers::failed() const {
  record_lock<decode_workers> hold(const_cast<decode_workers *>(this));
  return failed_;
}

}  // namespace zelvo
