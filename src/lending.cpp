// A stream's lent frames and decoding threads: see lending.h.
#include "lending.h"

#include <cstdlib>
#include <initializer_list>
#include <new>

#include "capture_time.h"
#include "decode_workers.h"
#include "frame_pool.h"
#include "transfers.h"

namespace zelvo {

namespace {

// Buffers the stream itself holds at most: the one being filled, the
// completed one and the delivered one.
constexpr unsigned kOwnBuffers = 3;

uint32_t kept_frames(const zelvo_stream_handle *strmh) {
  return strmh->lending.kept_frames ? strmh->lending.kept_frames : ZELVO_STREAM_DEFAULT_KEPT_FRAMES;
}

bool decode_set(const zelvo_stream_handle *strmh) {
  const zelvo_frame_format f = strmh->lending.decode_format;
  return f == ZELVO_FRAME_FORMAT_RGB || f == ZELVO_FRAME_FORMAT_BGR || f == ZELVO_FRAME_FORMAT_GRAY8;
}

// Frames waiting for a worker or being decoded hold their JPEG's buffer.
unsigned decode_slots(const zelvo_stream_handle *strmh) {
  return decode_set(strmh) ? 2 * strmh->lending.decode_threads : 0;
}

// The committed dwMaxVideoFrameSize (at least an uncompressed frame's size,
// should a camera state less), at most ZELVO_FRAME_BUF_BYTES.
size_t image_capacity(const zelvo_stream_handle *strmh) {
  size_t bytes = strmh->committed_ctrl.dwMaxVideoFrameSize;
  if (bytes < strmh->assembly.expected_bytes) bytes = strmh->assembly.expected_bytes;
  return bytes == 0 || bytes > ZELVO_FRAME_BUF_BYTES ? ZELVO_FRAME_BUF_BYTES : bytes;
}

// The buffers of the stream's own go back to the pool.
void give_back_own(zelvo_stream_handle *strmh) {
  frame_lending &l = strmh->lending;
  if (!l.pool) return;
  scoped_lock guard(strmh->lock);
  // The delivered frame of a decoding run is a buffer of the decoders' pool.
  for (pooled_frame **p : {&l.fill, &strmh->ready.frame, &strmh->delivered.held}) {
    if (*p) (*p)->pool->unref(*p);
    *p = nullptr;
  }
  strmh->ready.buf = strmh->ready.meta_buf = nullptr;
  strmh->assembly.image = strmh->assembly.meta = nullptr;
  strmh->assembly.image_capacity = strmh->assembly.meta_capacity = 0;
}

void input_done(void *owner, void *token) {
  (void)owner;
  auto *p = static_cast<pooled_frame *>(token);
  p->pool->unref(p);
}

void frame_decoded(void *owner) {
  auto *strmh = static_cast<zelvo_stream_handle *>(owner);
  scoped_lock guard(strmh->lock);
  pthread_cond_broadcast(&strmh->frame_cond);
}

void decode_dropped(void *owner) { count(static_cast<zelvo_stream_handle *>(owner)->counters.frames_dropped); }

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

}  // namespace

zelvo_error prepare_pool(zelvo_stream_handle *strmh) {
  frame_lending &l = strmh->lending;
  // Decoding, the application keeps decoded frames (of the decoders' pool):
  // the JPEGs need the buffer being filled, one completed, and the slots'.
  const unsigned count = decode_set(strmh) ? 2 + decode_slots(strmh) : kOwnBuffers + kept_frames(strmh);
  const size_t image = image_capacity(strmh);
  if (l.pool && l.pool->count() == count && l.pool->image_capacity() == image && l.fill) return ZELVO_SUCCESS;
  give_back_own(strmh);
  if (l.pool) l.pool->close();
  l.pool = frame_pool::create(count, image, ZELVO_META_BUF_BYTES);
  if (!l.pool) return ZELVO_ERROR_NO_MEM;
  l.fill = l.pool->take();
  frame_assembler &a = strmh->assembly;
  a.image = l.fill->image;
  a.image_capacity = l.pool->image_capacity();
  a.meta = l.fill->meta;
  a.meta_capacity = l.pool->meta_capacity();
  return ZELVO_SUCCESS;
}

zelvo_error start_decoding(zelvo_stream_handle *strmh) {
  frame_lending &l = strmh->lending;
  if (!decode_set(strmh)) return ZELVO_SUCCESS;
  if (strmh->stream_format != ZELVO_FRAME_FORMAT_MJPEG) return ZELVO_ERROR_NOT_SUPPORTED;
  const zelvo_frame_desc *desc = zelvo_find_frame_desc_stream(strmh, strmh->committed_ctrl.bFormatIndex,
                                                              strmh->committed_ctrl.bFrameIndex);
  if (!desc || desc->wWidth == 0 || desc->wHeight == 0) return ZELVO_ERROR_INVALID_PARAM;
  void *mem = std::calloc(1, sizeof(decode_workers));
  if (!mem) return ZELVO_ERROR_NO_MEM;
  auto *workers = new (mem) decode_workers;
  decode_workers::settings s;
  s.threads = l.decode_threads;
  s.slots = decode_slots(strmh);
  s.lendable = kept_frames(strmh) + 1;  // and the delivered one
  s.format = l.decode_format;
  s.width = desc->wWidth;
  s.height = desc->wHeight;
  s.drop_failed = l.decode_drop_failed || __atomic_load_n(&strmh->assembly.drop_flagged, __ATOMIC_RELAXED);
  s.input_done = input_done;
  s.decoded = frame_decoded;
  s.dropped = decode_dropped;
  s.owner = strmh;
  const zelvo_error err = workers->start(s);
  if (err != ZELVO_SUCCESS) {
    workers->~decode_workers();
    std::free(mem);
    return err;
  }
  scoped_lock guard(strmh->lock);
  l.decoder = workers;
  return ZELVO_SUCCESS;
}

void stop_decoding(zelvo_stream_handle *strmh) {
  decode_workers *workers;
  {
    scoped_lock guard(strmh->lock);
    workers = strmh->lending.decoder;
    strmh->lending.decoder = nullptr;
  }
  if (!workers) return;
  workers->~decode_workers();
  std::free(workers);
}

void close_lending(zelvo_stream_handle *strmh) {
  stop_decoding(strmh);
  give_back_own(strmh);
  if (strmh->lending.pool) strmh->lending.pool->close();
  strmh->lending.pool = nullptr;
}

void label_completed(zelvo_stream_handle *strmh, pooled_frame *p) REQUIRES(strmh->lock) {
  // The stream's own interface: another interface may use the same indexes.
  const zelvo_frame_desc *desc = zelvo_find_frame_desc_stream(strmh, strmh->committed_ctrl.bFormatIndex,
                                                              strmh->committed_ctrl.bFrameIndex);
  zelvo_frame &frame = p->frame;
  frame.frame_format = strmh->stream_format;
  frame.width = desc ? desc->wWidth : 0;
  frame.height = desc ? desc->wHeight : 0;
  frame.row_stride = row_stride_of(frame.frame_format, frame.width);
  frame.completed_time = strmh->ready.time;
  frame.sequence = strmh->ready.sequence;
  frame.data = p->image;
  frame.data_size = strmh->ready.bytes;
  frame.flags = strmh->ready.flags;
  // A frame's metadata is its own: a frame that came without any says so,
  // rather than showing the last bytes of an earlier one.
  frame.metadata = strmh->ready.meta_bytes ? p->meta : nullptr;
  frame.metadata_size = strmh->ready.meta_bytes;
  frame.owns_data = 0;  // the pool's buffers
}

void hand_out(zelvo_stream_handle *strmh, pooled_frame *p) REQUIRES(strmh->lock) {
  delivered_frame &out = strmh->delivered;
  if (out.held) out.held->pool->unref(out.held);
  out.held = p;
  out.frame = p->frame;
  // The stream's delivered frame, as before: the library's own record.
  out.frame.owns_data = 1;
}

}  // namespace zelvo

/* ------------------------------------------------------------------------ */
/* The interface                                                             */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_set_frame_pool(zelvo_stream_handle *strmh, uint32_t kept_frames) {
  if (!strmh || kept_frames < 1 || kept_frames > ZELVO_STREAM_MAX_KEPT_FRAMES) return ZELVO_ERROR_INVALID_PARAM;
  if (zelvo::is_running(strmh)) return ZELVO_ERROR_BUSY;
  strmh->lending.kept_frames = kept_frames;
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_set_decode(zelvo_stream_handle *strmh, zelvo_frame_format format,
                                                         uint32_t threads, uint8_t drop_failed) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  const bool off = format == ZELVO_FRAME_FORMAT_MJPEG;
  const bool decoded =
      format == ZELVO_FRAME_FORMAT_RGB || format == ZELVO_FRAME_FORMAT_BGR || format == ZELVO_FRAME_FORMAT_GRAY8;
  if (!off && !decoded) return ZELVO_ERROR_INVALID_PARAM;
  if (decoded && (threads < 1 || threads > ZELVO_STREAM_MAX_DECODE_THREADS)) return ZELVO_ERROR_INVALID_PARAM;
  if (zelvo::is_running(strmh)) return ZELVO_ERROR_BUSY;
  strmh->lending.decode_format = off ? ZELVO_FRAME_FORMAT_MJPEG : format;
  strmh->lending.decode_threads = decoded ? threads : 0;
  strmh->lending.decode_drop_failed = drop_failed ? 1 : 0;
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_keep_frame(zelvo_stream_handle *strmh, zelvo_frame **kept) {
  if (!strmh || !kept) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock guard(strmh->lock);
  zelvo::pooled_frame *held = strmh->delivered.held;
  if (!held) return ZELVO_ERROR_NOT_FOUND;
  held->pool->ref(held);
  *kept = &held->frame;
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API void zelvo_frame_release(zelvo_frame *kept) {
  if (zelvo::pooled_frame *p = zelvo::frame_pool::of(kept)) p->pool->unref(p);
}
