/* A camera's modes in GStreamer's terms: caps from the description, and the
 * mode (format, frame size, interval) that fixed caps ask for. Shared by the
 * source element and the device provider. */
#ifndef ZELVO_GST_CAPS_H
#define ZELVO_GST_CAPS_H

#include <gst/gst.h>
#include <libzelvo/libzelvo.h>

G_BEGIN_DECLS

/* Every format this element can produce, without sizes or rates. */
GstCaps *zelvo_gst_template_caps(void);

/* The caps of every mode of an open camera: one structure per frame size,
 * with its discrete frame rates or a range for continuous intervals. */
GstCaps *zelvo_gst_device_caps(zelvo_device_handle *devh);

typedef struct zelvo_gst_mode {
  const zelvo_format_desc *format;
  const zelvo_frame_desc *frame;
  uint32_t interval; /* 100 ns units */
  uint8_t interface_number;
} zelvo_gst_mode;

/* The camera's mode for fixed caps; FALSE when it has none. */
gboolean zelvo_gst_mode_for_caps(zelvo_device_handle *devh, const GstCaps *caps, zelvo_gst_mode *mode);

G_END_DECLS

#endif
