/* Caps from a camera's description, and the camera mode for fixed caps. */
#include "zelvo_caps.h"

#include "zelvo_colorimetry.h"

#include <math.h>
#include <string.h>

/* What a format descriptor carries, as a GStreamer media type (and, for raw
 * video, the format name); NULL name for formats this element cannot carry. */
typedef struct media_type {
  /* Both strings are literals, so a media_type is copied freely and nothing in it is released.
     Bayer types fill in the format as well. */
  const char *name;
  const char *format;
} media_type;

/* Compares the first four bytes of the GUID only; the other twelve are ignored, and fourcc must
   have at least four characters. */
static gboolean guid_starts(const uint8_t guid[16], const char *fourcc) { return memcmp(guid, fourcc, 4) == 0; }

/* Both directions rest on this function: zelvo_gst_device_caps() offers what it names, and
   zelvo_gst_mode_for_caps() looks the same names up again. A format it gives no name is neither
   offered nor chosen. */
static media_type media_type_of(const zelvo_format_desc *f) {
  media_type none = {NULL, NULL};
  if (f->bDescriptorSubtype == ZELVO_VS_FORMAT_MJPEG) return (media_type){"image/jpeg", NULL};
  if (f->bDescriptorSubtype == ZELVO_VS_FORMAT_FRAME_BASED) {
    if (guid_starts(f->guidFormat, "MJPG")) return (media_type){"image/jpeg", NULL};
    if (guid_starts(f->guidFormat, "H264")) return (media_type){"video/x-h264", NULL};
    if (guid_starts(f->guidFormat, "HEVC") || guid_starts(f->guidFormat, "H265"))
      return (media_type){"video/x-h265", NULL};
    return none;
  }
  if (f->bDescriptorSubtype != ZELVO_VS_FORMAT_UNCOMPRESSED) {
    /* UVC 1.5 H.264 descriptors carry no GUID. */
    if (f->bDescriptorSubtype == 0x13) return (media_type){"video/x-h264", NULL};
    return none;
  }
  /* Each type and format returned here also appears in zelvo_gst_template_caps(); a new case needs
     an entry there too, or its caps fall outside the template and cannot be negotiated. */
  switch (_format_from_guid(f->guidFormat)) {
    case ZELVO_FRAME_FORMAT_YUYV: return (media_type){"video/x-raw", "YUY2"};
    case ZELVO_FRAME_FORMAT_UYVY: return (media_type){"video/x-raw", "UYVY"};
    case ZELVO_FRAME_FORMAT_NV12: return (media_type){"video/x-raw", "NV12"};
    case ZELVO_FRAME_FORMAT_GRAY8: return (media_type){"video/x-raw", "GRAY8"};
    case ZELVO_FRAME_FORMAT_GRAY16: return (media_type){"video/x-raw", "GRAY16_LE"};
    case ZELVO_FRAME_FORMAT_RGB: return (media_type){"video/x-raw", "RGB"};
    case ZELVO_FRAME_FORMAT_BGR: return (media_type){"video/x-raw", "BGR"};
    case ZELVO_FRAME_FORMAT_GRBG: return (media_type){"video/x-bayer", "grbg"};
    case ZELVO_FRAME_FORMAT_GBRG: return (media_type){"video/x-bayer", "gbrg"};
    case ZELVO_FRAME_FORMAT_RGGB: return (media_type){"video/x-bayer", "rggb"};
    case ZELVO_FRAME_FORMAT_BGGR: return (media_type){"video/x-bayer", "bggr"};
    default: return none;
  }
}

/* Needs a type with a name, which the caller checks first. The two extra fields for H.264 and
   H.265 match those of the template: a byte stream with one whole access unit in a buffer. */
static GstStructure *new_structure(media_type t) {
  GstStructure *s = gst_structure_new_empty(t.name);
  if (t.format) gst_structure_set(s, "format", G_TYPE_STRING, t.format, NULL);
  if (strcmp(t.name, "video/x-h264") == 0 || strcmp(t.name, "video/x-h265") == 0)
    gst_structure_set(s, "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", NULL);
  return s;
}

GstCaps *zelvo_gst_template_caps(void) {
  return gst_caps_from_string(
      "video/x-raw, format = (string) { YUY2, UYVY, NV12, GRAY8, GRAY16_LE, RGB, BGR }, "
      "width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
      "video/x-bayer, format = (string) { grbg, gbrg, rggb, bggr }, "
      "width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
      "image/jpeg, width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
      "video/x-h264, stream-format = (string) byte-stream, alignment = (string) au, "
      "width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
      "video/x-h265, stream-format = (string) byte-stream, alignment = (string) au, "
      "width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]");
}

/* A frame interval as a frame rate; rates within a hundredth of a whole
 * number are that number (333333 is 30/1, not 10000000/333333). */
static void interval_to_fraction(uint32_t interval, gint *num, gint *den) {
  /* Intervals are in units of 100 ns and must not be 0. For example 666666 gives 15.000015, which
     becomes 15/1, while 333667 gives 29.97, too far from 30 to be rounded. */
  const double fps = 1e7 / interval;
  /* The second condition keeps a rate close to zero from becoming 0/1. */
  if (fabs(fps - round(fps)) < 0.01 && round(fps) >= 1) {
    *num = (gint)round(fps);
    *den = 1;
  } else {
    gst_util_double_to_fraction(fps, num, den);
  }
}

static void set_rates(GstStructure *s, const zelvo_frame_desc *frame) {
  if (frame->bFrameIntervalType == 0 || !frame->discrete_intervals) {
    /* Without both limits no framerate is set, which leaves the rate open in the caps; it also
       keeps a zero from being divided by. */
    if (frame->dwMinFrameInterval == 0 || frame->dwMaxFrameInterval == 0) return;
    gint max_num, max_den, min_num, min_den;
    /* The limits change places: the shortest interval is the highest rate. */
    interval_to_fraction(frame->dwMinFrameInterval, &max_num, &max_den);
    interval_to_fraction(frame->dwMaxFrameInterval, &min_num, &min_den);
    gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, min_num, min_den, max_num, max_den, NULL);
    return;
  }
  GValue list = G_VALUE_INIT, rate = G_VALUE_INIT;
  g_value_init(&list, GST_TYPE_LIST);
  g_value_init(&rate, GST_TYPE_FRACTION);
  /* The list of intervals ends with a 0, so a zero never reaches the conversion. */
  for (const uint32_t *i = frame->discrete_intervals; *i; ++i) {
    gint num, den;
    interval_to_fraction(*i, &num, &den);
    gst_value_set_fraction(&rate, num, den);
    gst_value_list_append_value(&list, &rate);
  }
  /* A single rate is stored as a plain fraction and not as a list of one; an empty list sets
     nothing. The structure takes copies, so both values are released afterwards. */
  if (gst_value_list_get_size(&list) == 1)
    gst_structure_set_value(s, "framerate", gst_value_list_get_value(&list, 0));
  else if (gst_value_list_get_size(&list) > 1)
    gst_structure_set_value(s, "framerate", &list);
  g_value_unset(&rate);
  g_value_unset(&list);
}

/* Gives one structure for each frame size of each format that can be carried. The caller owns the
   result, which is empty when the camera offers nothing usable. */
GstCaps *zelvo_gst_device_caps(zelvo_device_handle *devh) {
  GstCaps *caps = gst_caps_new_empty();
  for (const zelvo_format_desc *f = zelvo_get_format_descs(devh); f; f = f->next) {
    const media_type t = media_type_of(f);
    if (!t.name) continue;
    for (const zelvo_frame_desc *fr = f->frames; fr; fr = fr->next) {
      GstStructure *s = new_structure(t);
      gst_structure_set(s, "width", G_TYPE_INT, (gint)fr->wWidth, "height", G_TYPE_INT, (gint)fr->wHeight, NULL);
      set_rates(s, fr);
      zelvo_gst_set_colorimetry(s, f, t.format);
      /* The caps take over the structure, so it is not freed here. */
      gst_caps_append_structure(caps, s);
    }
  }
  /* Simplifying takes over the caps it is given and returns the ones to use, so the old pointer is
     finished with. */
  return gst_caps_simplify(caps);
}

/* The frame's interval nearest to `wanted`, if one is within 1 % of it. */
static gboolean nearest_interval(const zelvo_frame_desc *frame, uint32_t wanted, uint32_t *out) {
  /* 0 stands for "none found", as it is not a usable interval. */
  uint32_t best = 0;
  if (frame->bFrameIntervalType == 0 || !frame->discrete_intervals) {
    if (wanted >= frame->dwMinFrameInterval && wanted <= frame->dwMaxFrameInterval) {
      /* A step of 0 counts as 1, which avoids a division by zero. */
      const uint32_t step = frame->dwFrameIntervalStep ? frame->dwFrameIntervalStep : 1;
      /* Rounds to the nearest step counted from the minimum. With minimum and step 333333 and
         1000000 wanted, (666667 + 166666) / 333333 is 2, giving 999999. */
      best = frame->dwMinFrameInterval + (wanted - frame->dwMinFrameInterval + step / 2) / step * step;
      /* Rounding up can go past the last value the range allows. */
      if (best > frame->dwMaxFrameInterval) best = frame->dwMaxFrameInterval;
    }
  } else {
    /* The subtraction is done in signed numbers, as either side may be larger. On a tie the
       earlier entry stays. */
    for (const uint32_t *i = frame->discrete_intervals; *i; ++i)
      if (!best || labs((long)*i - (long)wanted) < labs((long)best - (long)wanted)) best = *i;
  }
  /* For 333333 the margin is 3333, so a camera offering 333667 (29.97 fps) still serves a request
     for 30/1. On FALSE the caller's value is left as it was. */
  if (!best || labs((long)best - (long)wanted) > (long)wanted / 100) return FALSE;
  *out = best;
  return TRUE;
}

/* Reads the first structure only and needs fixed width and height. On success the mode points into
   the descriptors of devh and owns nothing, so it must not outlive them; on FALSE it is left
   untouched. */
gboolean zelvo_gst_mode_for_caps(zelvo_device_handle *devh, const GstCaps *caps, zelvo_gst_mode *mode) {
  if (gst_caps_get_size(caps) < 1) return FALSE;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width, height, num = 0, den = 1;
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return FALSE;
  /* A missing rate or 0/1 counts as no wish, and the frame's default interval is used. The check
     on num also protects the division below. */
  const gboolean has_rate = gst_structure_get_fraction(s, "framerate", &num, &den) && num > 0;
  const char *format = gst_structure_get_string(s, "format");
  for (const zelvo_format_desc *f = zelvo_get_format_descs(devh); f; f = f->next) {
    const media_type t = media_type_of(f);
    if (!t.name || !gst_structure_has_name(s, t.name)) continue;
    /* Compressed types have no format to compare; raw and Bayer types need the exact name. */
    if (t.format && (!format || strcmp(format, t.format) != 0)) continue;
    for (const zelvo_frame_desc *fr = f->frames; fr; fr = fr->next) {
      if (fr->wWidth != width || fr->wHeight != height) continue;
      uint32_t interval = fr->dwDefaultFrameInterval;
      /* 15/1 becomes 666667, and the camera's 666666 is then picked as the nearest. A frame of the
         right size without a fitting rate is passed over, and the search goes on through later
         frames and formats. */
      if (has_rate && !nearest_interval(fr, (uint32_t)llround(1e7 * den / num), &interval)) continue;
      mode->format = f;
      mode->frame = fr;
      mode->interval = interval;
      mode->interface_number = f->streaming_interface->bInterfaceNumber;
      return TRUE;
    }
  }
  return FALSE;
}
