// Delivery of a stream's frames: the assembler's sink fills the
// completed-frame slot on the event thread (or hands the frame to the
// decoders); the callback thread, or a polling caller, hands the latest
// completed frame (or the next decoded one) out under the lock, as it lies
// in its buffer of the stream's frame pool.
#include "delivery.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "lending.h"
#include "monotonic.h"
#include "transfers.h"

static_assert(zelvo::kDamageError == ZELVO_FRAME_FLAG_ERROR, "the assembler's damage bits are the frame's");
static_assert(zelvo::kDamageIncomplete == ZELVO_FRAME_FLAG_INCOMPLETE, "the assembler's damage bits are the frame's");

namespace zelvo {

namespace {

// The sink: the completed frame's buffer becomes the slot's (or goes to the
// decoders), and the assembler goes on in another buffer of the pool: a
// completed frame nobody took (it is skipped), else a free one. With every
// buffer lent out the completed frame is dropped and its buffer filled
// again; the event thread never waits.
void complete_frame(void *context, frame_assembler &frame) {
  auto *strmh = static_cast<zelvo_stream_handle *>(context);
  const int64_t now = monotonic_ns();
  scoped_lock guard(strmh->lock);
  frame_lending &l = strmh->lending;
  completed_frame &ready = strmh->ready;
  pooled_frame *next = !decoding(strmh) && ready.frame ? ready.frame : l.pool ? l.pool->take() : nullptr;
  if (!next || !l.fill) {
    if (next && next != ready.frame) l.pool->unref(next);
    count(strmh->counters.frames_dropped);
    if (frame.capture.frame_dropped) frame.capture.frame_dropped(frame.capture.context);
    return;
  }
  pooled_frame *done = l.fill;
  l.fill = next;
  frame.image = next->image;
  frame.meta = next->meta;
  ready.frame = done;
  ready.buf = done->image;
  ready.meta_buf = done->meta;
  ready.time.tv_sec = now / 1000000000;
  ready.time.tv_nsec = now % 1000000000;
  ready.bytes = frame.image_bytes;
  ready.sequence = frame.sequence;
  ready.meta_bytes = frame.meta_bytes;
  ready.flags = frame.flags;
  capture_complete(strmh->capture, ready.capture, now);
  if (decoding(strmh)) {
    // The JPEG goes to the decoders with its stamps; they hand its buffer
    // back when done with it. Decoders that are all busy mean a dropped frame.
    label_completed(strmh, done);
    capture_delivered no_log{};
    capture_deliver(ready.capture, no_log, done->frame);
    ready.frame = nullptr;
    ready.buf = ready.meta_buf = nullptr;
    if (!l.decoder->submit(&done->frame, done)) {
      l.pool->unref(done);
      count(strmh->counters.frames_dropped);
    }
    return;
  }
  pthread_cond_broadcast(&strmh->frame_cond);
}

// The next decoded frame in camera order, handed out; false when none is
// decoded yet.
bool deliver_decoded(zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
  zelvo_frame *decoded = strmh->lending.decoder->next(0);
  pooled_frame *p = frame_pool::of(decoded);
  if (!p) return false;
  hand_out(strmh, p);
  return true;
}

// Hands the latest completed frame (or the next decoded one) to a poller.
zelvo_error deliver_polled(zelvo_stream_handle *strmh, zelvo_frame **frame) REQUIRES(strmh->lock) {
  delivered_frame &out = strmh->delivered;
  if (decoding(strmh)) {
    if (!deliver_decoded(strmh)) {
      *frame = nullptr;
      return ZELVO_SUCCESS;
    }
  } else {
    zelvo_error err = _zelvo_populate_frame(strmh);
    if (err != ZELVO_SUCCESS) {
      *frame = nullptr;
      return err;
    }
  }
  count_gap(strmh->counters, out.polled_sequence, out.frame.sequence);
  count(strmh->counters.frames_delivered);
  out.polled_sequence = out.frame.sequence;
  *frame = &out.frame;
  return ZELVO_SUCCESS;
}

// A frame for a poller: a completed one it has not had, or a decoded one.
bool frame_waiting(const zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
  if (decoding(strmh)) return strmh->lending.decoder->has_next();
  return strmh->delivered.polled_sequence < strmh->ready.sequence;
}

// A running stream without a single transfer left can never complete another
// frame.
bool stream_dead(const zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
  return is_running(strmh) && transfers_gone(strmh);
}

zelvo_error dead_error(const zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
  return strmh->slots.lost_error == ZELVO_ERROR_NO_DEVICE ? ZELVO_ERROR_NO_DEVICE : ZELVO_ERROR_IO;
}

// The wall-clock deadline `timeout_us` (> 0) from now.
timespec deadline_after(int32_t timeout_us) {
  timeval now{};
  gettimeofday(&now, nullptr);
  int64_t nsec = int64_t(now.tv_usec) * 1000 + int64_t(timeout_us % 1000000) * 1000;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + timeout_us / 1000000 + nsec / 1000000000;
  deadline.tv_nsec = long(nsec % 1000000000);
  return deadline;
}

}  // namespace

frame_sink completed_frame_sink(zelvo_stream_handle *strmh) { return frame_sink{complete_frame, strmh}; }

}  // namespace zelvo

extern "C" void _zelvo_swap_buffers(zelvo_stream_handle *strmh) { strmh->assembly.hand_over(); }

// The completed frame is handed out as it lies in its buffer: no copy. A
// slot without a buffer, or one stating more bytes than a buffer holds, is
// refused and the previous delivery stays as it was.
extern "C" zelvo_error _zelvo_populate_frame(zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
  zelvo::completed_frame &ready = strmh->ready;
  zelvo::pooled_frame *p = ready.frame;
  if (!p || ready.bytes > p->pool->image_capacity() || ready.meta_bytes > p->pool->meta_capacity())
    return ZELVO_ERROR_NO_MEM;
  zelvo::label_completed(strmh, p);
  zelvo::capture_deliver(ready.capture, strmh->delivered.capture, p->frame);
  ready.frame = nullptr;
  zelvo::hand_out(strmh, p);
  return ZELVO_SUCCESS;
}

extern "C" void *_zelvo_user_caller(void *arg) {
  auto *strmh = static_cast<zelvo_stream_handle *>(arg);
  zelvo::callback_scope on_callback_thread;
  uint32_t last_delivered = 0, last_handed = 0;
  for (;;) {
    zelvo_error err;
    zelvo_frame *frame;
    {
      zelvo::scoped_lock guard(strmh->lock);
      if (!zelvo::is_running(strmh)) return nullptr;
      if (zelvo::decoding(strmh)) {
        // Every decoded frame, in camera order.
        while (!zelvo::deliver_decoded(strmh)) {
          strmh->lock.wait(strmh->frame_cond);
          if (!zelvo::is_running(strmh)) return nullptr;
        }
        last_delivered = strmh->delivered.frame.sequence;
        err = ZELVO_SUCCESS;
      } else {
        while (strmh->ready.sequence == last_delivered) {
          strmh->lock.wait(strmh->frame_cond);
          if (!zelvo::is_running(strmh)) return nullptr;
        }
        last_delivered = strmh->ready.sequence;
        err = _zelvo_populate_frame(strmh);
      }
      if (err == ZELVO_SUCCESS) {
        zelvo::count_gap(strmh->counters, last_handed, last_delivered);
        zelvo::count(strmh->counters.frames_delivered);
        last_handed = last_delivered;
      }
      frame = &strmh->delivered.frame;
    }
    // A frame that could not be copied out is skipped, never handed over short.
    if (err == ZELVO_SUCCESS) strmh->caller.callback(frame, strmh->caller.arg);
  }
}

extern "C" ZELVO_API zelvo_error zelvo_stream_get_frame(zelvo_stream_handle *strmh, zelvo_frame **frame,
                                                        int32_t timeout_us) {
  if (!strmh || !frame) return ZELVO_ERROR_INVALID_PARAM;
  if (!zelvo::is_running(strmh)) return ZELVO_ERROR_INVALID_PARAM;
  if (__atomic_load_n(&strmh->caller.callback, __ATOMIC_ACQUIRE)) return ZELVO_ERROR_CALLBACK_EXISTS;

  zelvo::scoped_lock guard(strmh->lock);
  if (zelvo::frame_waiting(strmh)) return zelvo::deliver_polled(strmh, frame);
  // A stop that finished before we got the lock has sent its last wake-up:
  // answer as a poll woken by it would.
  if (!zelvo::is_running(strmh)) {
    *frame = nullptr;
    return ZELVO_SUCCESS;
  }
  // Without transfers nothing can wake us with a frame: say so instead of
  // waiting for ever.
  if (zelvo::stream_dead(strmh)) {
    *frame = nullptr;
    return zelvo::dead_error(strmh);
  }
  if (timeout_us == -1) {
    *frame = nullptr;
    return ZELVO_SUCCESS;
  }
  if (timeout_us < -1) {  // a time limit that has already passed
    *frame = nullptr;
    return ZELVO_ERROR_TIMEOUT;
  }
  if (timeout_us == 0) {
    strmh->lock.wait(strmh->frame_cond);
  } else {
    int r = strmh->lock.wait_until(strmh->frame_cond, zelvo::deadline_after(timeout_us));
    if (r != 0 && !zelvo::frame_waiting(strmh)) {
      *frame = nullptr;
      return r == ETIMEDOUT ? ZELVO_ERROR_TIMEOUT : ZELVO_ERROR_OTHER;
    }
  }
  if (zelvo::frame_waiting(strmh)) return zelvo::deliver_polled(strmh, frame);
  *frame = nullptr;
  return zelvo::stream_dead(strmh) ? zelvo::dead_error(strmh) : ZELVO_SUCCESS;
}
