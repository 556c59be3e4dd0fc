/* zelvosrc: a live source of frames from a USB Video Class camera. */
#ifndef GST_ZELVO_SRC_H
#define GST_ZELVO_SRC_H

#include <gst/base/gstpushsrc.h>
#include <libzelvo/libzelvo.h>

#include "zelvo_caps.h"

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

  /* Control values set before the camera is open, applied when it opens:
   * control property index -> gint64. */
  GHashTable *pending_controls;
  GstStructure *extra_controls; /* as last set, for reading back */
  GList *balance_channels;      /* GstColorBalanceChannel of the open camera */

  zelvo_context *ctx;
  zelvo_device_handle *devh;
  zelvo_stream_handle *strmh;
  zelvo_gst_mode mode;
  GstClockTime frame_duration;
  gint unlocking;
};

G_END_DECLS

#endif
