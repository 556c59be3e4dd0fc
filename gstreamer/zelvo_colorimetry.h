/* The colorimetry of a camera's raw formats in GStreamer's terms, from the
 * format's colour-matching descriptor (or the standard's defaults). */
#ifndef ZELVO_GST_COLORIMETRY_H
#define ZELVO_GST_COLORIMETRY_H

#include <gst/gst.h>
#include <libzelvo/libzelvo.h>

G_BEGIN_DECLS

/* Sets "colorimetry" on a video/x-raw structure of a YUV format: limited
 * range, as cameras send it, with the descriptor's matrix, transfer and
 * primaries. Other formats are left alone. */
void zelvo_gst_set_colorimetry(GstStructure *s, const zelvo_format_desc *format, const char *raw_format);

G_END_DECLS

#endif
