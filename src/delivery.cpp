// Delivery of a stream's frames: the assembler's sink fills the
// completed-frame slot on the event thread; the callback thread, or a
// polling caller, copies the latest completed frame out under the lock.
#include "delivery.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "monotonic.h"
#include "transfers.h"

static_assert(zelvo::kDamageError == ZELVO_FRAME_FLAG_ERROR, "the assembler's damage bits are the frame's");
static_assert(zelvo::kDamageIncomplete == ZELVO_FRAME_FLAG_INCOMPLETE, "the assembler's damage bits are the frame's");

namespace zelvo {

namespace {

// The sink: the frame in progress and the slot trade buffers, so nothing is
// copied on the event thread.
void complete_frame(void *context, frame_assembler &frame) {
  auto *strmh = static_cast<zelvo_stream_handle *>(context);
  const int64_t now = monotonic_ns();
  scoped_lock guard(strmh->lock);
  completed_frame &ready = strmh->ready;
  ready.time.tv_sec = now / 1000000000;
  ready.time.tv_nsec = now % 1000000000;
  ready.bytes = frame.image_bytes;
  uint8_t *buf = frame.image;
  frame.image = ready.buf;
  ready.buf = buf;
  uint8_t *meta = frame.meta;
  frame.meta = ready.meta_buf;
  ready.meta_buf = meta;
  ready.sequence = frame.sequence;
  ready.meta_bytes = frame.meta_bytes;
  ready.flags = frame.flags;
  capture_complete(strmh->capture, ready.capture, now);
  pthread_cond_broadcast(&strmh->frame_cond);
}

// Grows a delivered buffer to hold `need` bytes; it never shrinks, so a stream
// of varying frame sizes stops reallocating once it has seen the largest.
bool grow(void *&buffer, size_t &capacity, size_t need) {
  if (need <= capacity && (buffer || need == 0)) return true;
  void *bigger = std::realloc(buffer, need);
  if (!bigger) return false;
  buffer = bigger;
  capacity = need;
  return true;
}

size_t row_stride_of(zelvo_frame_format format, uint32_t width) {
  switch (format) {
    case ZELVO_FRAME_FORMAT_BGR:
      return size_t(width) * 3;
    case ZELVO_FRAME_FORMAT_NV12:
      return width;
    case ZELVO_FRAME_FORMAT_YUYV:
      return size_t(width) * 2;
    default:
      return 0;
  }
}

// Hands the latest completed frame to a poller.
zelvo_error deliver_polled(zelvo_stream_handle *strmh, zelvo_frame **frame) REQUIRES(strmh->lock) {
  zelvo_error err = _zelvo_populate_frame(strmh);
  if (err != ZELVO_SUCCESS) {
    *frame = nullptr;
    return err;
  }
  delivered_frame &out = strmh->delivered;
  count_gap(strmh->counters, out.polled_sequence, strmh->ready.sequence);
  count(strmh->counters.frames_delivered);
  out.polled_sequence = strmh->ready.sequence;
  *frame = &out.frame;
  return ZELVO_SUCCESS;
}

bool frame_waiting(const zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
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

extern "C" zelvo_error _zelvo_populate_frame(zelvo_stream_handle *strmh) REQUIRES(strmh->lock) {
  zelvo::delivered_frame &out = strmh->delivered;
  zelvo_frame &frame = out.frame;
  // Both buffers are made large enough before anything is written, so a
  // failure leaves the previous delivery intact and consistent.
  if (!zelvo::grow(frame.data, out.data_capacity, strmh->ready.bytes)) return ZELVO_ERROR_NO_MEM;
  if (strmh->ready.meta_bytes) {
    void *meta = out.meta_buf;
    if (!zelvo::grow(meta, out.meta_capacity, strmh->ready.meta_bytes)) return ZELVO_ERROR_NO_MEM;
    out.meta_buf = static_cast<uint8_t *>(meta);
  }

  // The stream's own interface: another interface may use the same indexes.
  const zelvo_frame_desc *desc = zelvo_find_frame_desc_stream(strmh, strmh->committed_ctrl.bFormatIndex,
                                                              strmh->committed_ctrl.bFrameIndex);
  frame.frame_format = strmh->stream_format;
  frame.width = desc ? desc->wWidth : 0;
  frame.height = desc ? desc->wHeight : 0;
  frame.row_stride = zelvo::row_stride_of(frame.frame_format, frame.width);
  frame.completed_time = strmh->ready.time;
  frame.sequence = strmh->ready.sequence;
  frame.data_size = strmh->ready.bytes;
  frame.flags = strmh->ready.flags;
  if (strmh->ready.bytes) std::memcpy(frame.data, strmh->ready.buf, strmh->ready.bytes);
  // A frame's metadata is its own: a frame that came without any says so,
  // rather than showing the last bytes of an earlier one. The buffer stays
  // for the next frame that has some.
  frame.metadata_size = strmh->ready.meta_bytes;
  frame.metadata = strmh->ready.meta_bytes ? out.meta_buf : nullptr;
  if (strmh->ready.meta_bytes) std::memcpy(frame.metadata, strmh->ready.meta_buf, strmh->ready.meta_bytes);
  zelvo::capture_deliver(strmh->ready.capture, out.capture, frame);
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
      while (strmh->ready.sequence == last_delivered) {
        strmh->lock.wait(strmh->frame_cond);
        if (!zelvo::is_running(strmh)) return nullptr;
      }
      last_delivered = strmh->ready.sequence;
      err = _zelvo_populate_frame(strmh);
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
