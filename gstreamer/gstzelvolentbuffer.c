/* GstBuffers over frames lent by a libzelvo stream: the buffer's memory is
 * the stream's own frame buffer, handed back when the last reference to the
 * buffer goes, on whatever thread that happens. */
#include "gstzelvolentbuffer.h"

typedef struct {
  zelvo_frame *kept;
  gint *lent;
} lent_frame;

static void give_back(gpointer data) {
  lent_frame *l = data;
  zelvo_frame_release(l->kept);
  g_atomic_int_add(l->lent, -1);
  g_free(l);
}

GstBuffer *zelvo_gst_lend_frame(zelvo_stream_handle *strmh, gint *lent) {
  zelvo_frame *kept = NULL;
  if (zelvo_stream_keep_frame(strmh, &kept) != ZELVO_SUCCESS) return NULL;
  if (kept->data_size == 0) {
    zelvo_frame_release(kept);
    return NULL;
  }
  lent_frame *l = g_new(lent_frame, 1);
  l->kept = kept;
  l->lent = lent;
  g_atomic_int_inc(lent);
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, kept->data, kept->data_size, 0, kept->data_size, l,
                                     give_back);
}

GstBuffer *zelvo_gst_copy_frame(const zelvo_frame *frame) {
  GstBuffer *buf = gst_buffer_new_allocate(NULL, frame->data_size, NULL);
  if (buf) gst_buffer_fill(buf, 0, frame->data, frame->data_size);
  return buf;
}
