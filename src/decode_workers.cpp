// The MJPEG decode workers (decode_workers.h).
#include "decode_workers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // Carries whole seconds out of the nanoseconds: at tv_nsec 900000000, a wait of 1200000000 gives
  // a total of 1100000000, so the seconds rise by 1 + 1 and tv_nsec becomes 100000000.
  const int64_t total = int64_t(t.tv_nsec) + ns % 1000000000;
  t.tv_sec += time_t(ns / 1000000000 + total / 1000000000);
  t.tv_nsec = long(total % 1000000000);
  return t;
}

}  // namespace

decode_workers::~decode_workers() {
  // The workers must be joined first, as they use the slots, the condition variables and the lock
  // that go next.
  stop();
  drop_slots();
  pthread_cond_destroy(&work_);
  pthread_cond_destroy(&done_);
  lock_.destroy();
}

// No worker runs: the slots go, the output pool stays for frames still out.
void decode_workers::drop_slots() {
  std::free(slots_);
  slots_ = nullptr;
  slot_count_ = 0;
  std::free(threads_);
  threads_ = nullptr;
  if (outputs_) outputs_->close();
  outputs_ = nullptr;
}

zelvo_error decode_workers::start(const settings &s) {
  {
    scoped_lock hold(lock_);
    if (thread_count_ || running_) return ZELVO_ERROR_BUSY;
  }
  if (s.threads < 1 || s.threads > 64 || s.width == 0 || s.height == 0 || s.lendable > 256)
    return ZELVO_ERROR_INVALID_PARAM;
  if (s.format != ZELVO_FRAME_FORMAT_RGB && s.format != ZELVO_FRAME_FORMAT_BGR && s.format != ZELVO_FRAME_FORMAT_GRAY8)
    return ZELVO_ERROR_INVALID_PARAM;
  const unsigned count = s.slots ? s.slots : 2 * s.threads;
  if (count > 256) return ZELVO_ERROR_INVALID_PARAM;
  size_t pixels, bytes;
  if (__builtin_mul_overflow(size_t(s.width), size_t(s.height), &pixels) ||
      __builtin_mul_overflow(pixels, bytes_per_pixel(s.format), &bytes))
    return ZELVO_ERROR_INVALID_PARAM;
  // stop() leaves the arrays of an earlier run allocated; they are released here, once the new
  // settings have passed the checks.
  drop_slots();
  settings_ = s;
  slots_ = static_cast<slot *>(std::calloc(count, sizeof(slot)));
  threads_ = static_cast<pthread_t *>(std::calloc(s.threads, sizeof(pthread_t)));
  // A buffer for every frame in a slot and for every one the caller holds.
  outputs_ = slots_ && threads_ ? frame_pool::create(count + s.lendable, bytes, 0) : nullptr;
  // Null here stands for a failure of any of the three allocations; drop_slots() frees whichever
  // succeeded.
  if (!outputs_) {
    drop_slots();
    return ZELVO_ERROR_NO_MEM;
  }
  slot_count_ = count;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  // next() waits on done_ with a deadline from deadline_after(), so the condition must measure the
  // same monotonic clock. work_ is waited on without a deadline and keeps its default.
  pthread_cond_destroy(&done_);
  pthread_cond_init(&done_, &attr);
  pthread_condattr_destroy(&attr);
  {
    scoped_lock hold(lock_);
    // Set before the first thread exists, since work() returns as soon as it finds this false.
    running_ = true;
    // Tickets start at 1 because find() takes 0 to mean the oldest.
    next_ticket_ = next_out_ = 1;
    decoded_ = failed_ = 0;
  }
  for (unsigned i = 0; i < s.threads; ++i) {
    if (pthread_create(&threads_[i], nullptr, worker_main, this) != 0) {
      stop();
      drop_slots();
      return ZELVO_ERROR_NO_MEM;
    }
    // Counts only threads that were created, so that stop() joins exactly those when a later
    // creation fails.
    thread_count_ = i + 1;
  }
  return ZELVO_SUCCESS;
}

// With a ticket, only the slot holding it in that state matches. With 0 the lowest ticket wins: of
// queued tickets 5 and 3, it returns 3. Free slots all carry 0, so the first one is taken.
decode_workers::slot *decode_workers::find(slot_state state, uint64_t ticket) {
  slot *best = nullptr;
  for (unsigned i = 0; i < slot_count_; ++i) {
    slot &s = slots_[i];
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
  scoped_lock hold(lock_);
  if (!running_) return false;
  // Slot and buffer are both secured before a ticket is given out. A ticket spent on a refused
  // frame would leave a gap at which next() waits forever.
  slot *s = find(slot_state::free, 0);
  if (!s) return false;
  pooled_frame *out = outputs_->take();
  if (!out) return false;  // the caller holds every other buffer
  *s = {slot_state::queued, in, token, next_ticket_++, out, false};
  pthread_cond_signal(&work_);
  return true;
}

void *decode_workers::worker_main(void *self) {
  static_cast<decode_workers *>(self)->work();
  return nullptr;
}

void decode_workers::work() {
  mjpeg_decoder decoder;
  lock_.lock();
  for (;;) {
    // Checked before looking for work, so frames still queued at a stop are left for stop() to
    // hand back.
    if (!running_) break;
    slot *s = find(slot_state::queued, 0);
    if (!s) {
      lock_.wait(work_);
      continue;
    }
    // Workers search only for queued slots, so this change, made under the lock, keeps the others
    // off the slot while it is decoded unlocked.
    s->state = slot_state::decoding;
    lock_.unlock();
    decode_one(decoder, *s);
    lock_.lock();
    s->state = slot_state::decoded;
    (s->failed ? failed_ : decoded_)++;
    pthread_cond_broadcast(&done_);
    if (settings_.decoded) {
      // The callback may call has_next() or next(), which take this lock. The slot is not touched
      // after this point, as next() may already have freed it.
      lock_.unlock();
      settings_.decoded(settings_.owner);
      lock_.lock();
    }
  }
  lock_.unlock();
}

// The slot is in state `decoding`: this worker's alone.
void decode_workers::decode_one(mjpeg_decoder &decoder, slot &s) {
  const zelvo_frame *in = s.in;
  zelvo_frame &out = s.out->frame;
  out.width = settings_.width;
  out.height = settings_.height;
  out.frame_format = settings_.format;
  out.row_stride = size_t(settings_.width) * bytes_per_pixel(settings_.format);
  out.data_size = outputs_->image_capacity();
  _zelvo_copy_frame_stamps(in, &out);
  // The output buffers were sized at start, so an input of another size is failed without reaching
  // the decoder.
  const bool fits = zelvo::enum_bits(in->frame_format) == ZELVO_FRAME_FORMAT_MJPEG && in->width == settings_.width &&
                    in->height == settings_.height && (in->data || in->data_size == 0);
  const zelvo_error err = fits ? decoder.decode(in, &out) : ZELVO_ERROR_INVALID_PARAM;
  s.failed = err != ZELVO_SUCCESS;
  if (s.failed) out.flags |= ZELVO_FRAME_FLAG_ERROR;
  hand_back(s);
}

void decode_workers::hand_back(slot &s) {
  if (settings_.input_done) settings_.input_done(settings_.owner, s.token);
  s.in = nullptr;
  s.token = nullptr;
}

zelvo_frame *decode_workers::next(int64_t timeout_ns) {
  scoped_lock hold(lock_);
  // Fixed once before the loop, so wakeups for other frames and dropped failures don't lengthen
  // the wait.
  const timespec until = deadline_after(timeout_ns > 0 ? timeout_ns : 0);
  for (;;) {
    if (!running_) return nullptr;
    // Keeps submission order: with ticket 4 decoded but 3 still in work, nothing is found and the
    // caller waits for 3.
    slot *s = find(slot_state::decoded, next_out_);
    if (s) {
      ++next_out_;
      pooled_frame *out = s->out;
      // Read before the slot is cleared below. The slot is reusable at once, while the buffer
      // stays out until release(); hence the extra lendable buffers.
      const bool drop = s->failed && settings_.drop_failed;
      *s = {slot_state::free, nullptr, nullptr, 0, nullptr, false};
      if (drop) {
        outputs_->unref(out);
        if (settings_.dropped) settings_.dropped(settings_.owner);
        continue;
      }
      return &out->frame;
    }
    if (timeout_ns == 0) return nullptr;
    const int r = timeout_ns < 0 ? (lock_.wait(done_), 0) : lock_.wait_until(done_, until);
    if (r == ETIMEDOUT) return nullptr;
  }
}

bool decode_workers::has_next() {
  scoped_lock hold(lock_);
  // A failed frame counts too, so with drop_failed set next(0) may still return null.
  return running_ && find(slot_state::decoded, next_out_) != nullptr;
}

void decode_workers::release(zelvo_frame *decoded) {
  // Goes through the frame's own pool, not outputs_, so it works after the workers have let go of
  // that pool.
  if (pooled_frame *p = frame_pool::of(decoded)) p->pool->unref(p);
}

void decode_workers::stop() {
  {
    scoped_lock hold(lock_);
    running_ = false;
    pthread_cond_broadcast(&work_);
    pthread_cond_broadcast(&done_);
  }
  // Joined without the lock, which the workers need to finish their current frame and see that
  // running_ is false.
  for (unsigned i = 0; i < thread_count_; ++i) pthread_join(threads_[i], nullptr);
  thread_count_ = 0;
  // No worker is left. What is still queued goes back undecoded (outside
  // the lock, since input_done may take the owner's locks); decoded frames
  // never handed out give their buffers back.
  for (unsigned i = 0; i < slot_count_; ++i) {
    slot &s = slots_[i];
    if (s.state == slot_state::queued) hand_back(s);
    // Queued slots hold a buffer as well, taken in submit(). Clearing each slot afterwards makes a
    // second stop(), such as the destructor's, find nothing to give back.
    if (s.out) outputs_->unref(s.out);
    s = {slot_state::free, nullptr, nullptr, 0, nullptr, false};
  }
}

uint64_t decode_workers::decoded() const {
  scoped_lock hold(lock_);
  // Still readable after stop(); the next successful setup in start() sets it to zero.
  return decoded_;
}

uint64_t decode_workers::failed() const {
  scoped_lock hold(lock_);
  return failed_;
}

}  // namespace zelvo
