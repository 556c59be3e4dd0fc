/* GstBuffers over frames lent by a libzelvo stream, without a copy. */
#ifndef GST_ZELVO_LENT_BUFFER_H
#define GST_ZELVO_LENT_BUFFER_H

#include <gst/gst.h>
#include <libzelvo/libzelvo.h>

G_BEGIN_DECLS

/* Buffers over lent frames that zelvosrc lets downstream hold at once. */
#define ZELVO_SRC_LENT_FRAMES 4

/* A read-only buffer over the frame the stream delivered last (kept with
 * zelvo_stream_keep_frame, released with zelvo_frame_release when the buffer
 * is freed); `*lent` counts such buffers alive (atomically). NULL when the
 * frame can't be kept: the caller copies it instead. */
GstBuffer *zelvo_gst_lend_frame(zelvo_stream_handle *strmh, gint *lent);

/* A buffer of its own with a copy of the frame's bytes. */
GstBuffer *zelvo_gst_copy_frame(const zelvo_frame *frame);

G_END_DECLS

#endif
