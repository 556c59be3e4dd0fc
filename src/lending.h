// A stream's lent frames and decoding threads (lending.cpp): its frame pool,
// sized from the committed frame, and the decode workers of a stream that
// delivers MJPEG decoded. The assembler fills a buffer of the pool, delivery
// hands out that same buffer, and the application may keep it.
#pragma once

#include "internal.h"

namespace zelvo {

// The pool for the committed frame and the application's pool size, and the
// assembler's buffer from it; a pool that fits already is kept, so a start
// allocates nothing when nothing changed since the open. The stream does not
// run. NO_MEM leaves the stream without a pool (it can't start).
zelvo_error prepare_pool(zelvo_stream_handle *strmh);
// The decode workers of a stream set to decode (none otherwise): after the
// format is settled, before the first submit. NOT_SUPPORTED for a stream that
// is not MJPEG, NO_MEM when they can't be had.
zelvo_error start_decoding(zelvo_stream_handle *strmh);
// Ends the decode workers; without the stream's lock (a worker may wait for
// it to wake the deliverers).
void stop_decoding(zelvo_stream_handle *strmh);
// At close: every buffer the stream holds goes back, the pool is closed
// (frames the application keeps stay valid until released).
void close_lending(zelvo_stream_handle *strmh);

// Hands `p` out as the delivered frame (the one held before goes back).
void hand_out(zelvo_stream_handle *strmh, pooled_frame *p) REQUIRES(strmh->lock);
// Labels a completed frame's buffer with the slot's size, sequence, times,
// flags and metadata (the stream's format and frame size).
void label_completed(zelvo_stream_handle *strmh, pooled_frame *p) REQUIRES(strmh->lock);
// Whether the stream delivers decoded frames this run.
inline bool decoding(const zelvo_stream_handle *strmh) { return strmh->lending.decoder != nullptr; }

}  // namespace zelvo
