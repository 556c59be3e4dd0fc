/* zelvosrc: a live source of frames from a USB Video Class camera. */
#ifndef GST_ZELVO_SRC_H
#define GST_ZELVO_SRC_H

#include <gst/base/gstpushsrc.h>
#include <libzelvo/libzelvo.h>

#include "zelvo_caps.h"
#include "zelvo_handle_guard.h"

G_BEGIN_DECLS

#define GST_TYPE_ZELVO_SRC (gst_zelvo_src_get_type())
G_DECLARE_FINAL_TYPE(GstZelvoSrc, gst_zelvo_src, GST, ZELVO_SRC, GstPushSrc)

struct _GstZelvoSrc {
  GstPushSrc parent;

  /* Which camera. */
  gint device_index;
  gchar *serial;
  guint vendor_id, product_id;
  gboolean drop_damaged;
  guint timeout_ms;         /* no frame for this long ends the stream (0: wait for ever) */
  gboolean eos_on_timeout;  /* ...with EOS instead of an error */
  gboolean copy_frames; /* each frame copied into a buffer of its own instead of lent */

  /* Every control value set, applied again whenever the camera opens:
   * control property index -> gint64. Under the object lock. */
  GHashTable *pending_controls;
  GstStructure *extra_controls; /* as last set, for reading back */
  GList *balance_channels;      /* GstColorBalanceChannel of the open camera */

  zelvo_context *ctx;
  zelvo_handle_guard device; /* open from NULL->READY to READY->NULL */
  zelvo_stream_handle *strmh;
  zelvo_gst_mode mode;
  GstClockTime frame_duration;
  gint unlocking;
  gint lent_buffers; /* buffers alive over the stream's frames (atomic) */
};

G_END_DECLS

#endif
