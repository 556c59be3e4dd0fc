/* zelvosrc: a live push source over the library's polling stream. The camera
 * opens in start(), the mode is negotiated in set_caps() (again on a caps
 * change), and create() hands out one frame per buffer, stamped with the
 * pipeline's running time at capture, its duration, and its sequence number
 * as offset so that gaps show downstream. */
#include "gstzelvosrc.h"

#include "gstzelvocolorbalance.h"
#include "gstzelvocontrols.h"

#include <string.h>
#include <time.h>

GST_DEBUG_CATEGORY(zelvo_src_debug);
#define GST_CAT_DEFAULT zelvo_src_debug

enum {
  PROP_0,
  PROP_DEVICE_INDEX,
  PROP_SERIAL,
  PROP_VENDOR_ID,
  PROP_PRODUCT_ID,
  PROP_DROP_DAMAGED,
  PROP_EXTRA_CONTROLS,
  PROP_FIRST_CONTROL
};

#define gst_zelvo_src_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstZelvoSrc, gst_zelvo_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_COLOR_BALANCE, zelvo_gst_color_balance_init));

static void gst_zelvo_src_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  GstZelvoSrc *self = GST_ZELVO_SRC(object);
  switch (prop_id) {
    case PROP_DEVICE_INDEX: self->device_index = g_value_get_int(value); return;
    case PROP_SERIAL:
      g_free(self->serial);
      self->serial = g_value_dup_string(value);
      return;
    case PROP_VENDOR_ID: self->vendor_id = g_value_get_uint(value); return;
    case PROP_PRODUCT_ID: self->product_id = g_value_get_uint(value); return;
    case PROP_DROP_DAMAGED: self->drop_damaged = g_value_get_boolean(value); return;
  }
  if (!zelvo_gst_set_control_property(self, prop_id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_zelvo_src_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  GstZelvoSrc *self = GST_ZELVO_SRC(object);
  switch (prop_id) {
    case PROP_DEVICE_INDEX: g_value_set_int(value, self->device_index); return;
    case PROP_SERIAL: g_value_set_string(value, self->serial); return;
    case PROP_VENDOR_ID: g_value_set_uint(value, self->vendor_id); return;
    case PROP_PRODUCT_ID: g_value_set_uint(value, self->product_id); return;
    case PROP_DROP_DAMAGED: g_value_set_boolean(value, self->drop_damaged); return;
  }
  if (!zelvo_gst_get_control_property(self, prop_id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void report_open_error(GstZelvoSrc *self, zelvo_error r, const char *what) {
  switch (r) {
    case ZELVO_ERROR_NO_DEVICE:
    case ZELVO_ERROR_NOT_FOUND:
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No camera found (%s)", what), ("%s", zelvo_strerror(r)));
      break;
    case ZELVO_ERROR_BUSY:
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("The camera is in use (%s)", what), ("%s", zelvo_strerror(r)));
      break;
    case ZELVO_ERROR_ACCESS:
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                        ("Access to the camera denied (%s): check the permissions of /dev/bus/usb", what),
                        ("%s", zelvo_strerror(r)));
      break;
    default:
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Cannot open the camera (%s)", what), ("%s", zelvo_strerror(r)));
  }
}

/* The camera the properties choose: by serial and ids, else by index. */
static zelvo_error find_camera(GstZelvoSrc *self, zelvo_device **dev) {
  if (self->serial || self->vendor_id || self->product_id)
    return zelvo_find_device(self->ctx, dev, (int)self->vendor_id, (int)self->product_id, self->serial);
  zelvo_device **list = NULL;
  zelvo_error r = zelvo_get_device_list(self->ctx, &list);
  if (r != ZELVO_SUCCESS) return r;
  int n = 0;
  while (list[n]) n++;
  r = ZELVO_ERROR_NO_DEVICE;
  if (self->device_index >= 0 && self->device_index < n) {
    *dev = list[self->device_index];
    zelvo_ref_device(*dev);
    r = ZELVO_SUCCESS;
  }
  zelvo_free_device_list(list, 1);
  return r;
}

/* The stream is set and closed on the streaming thread, and read by queries
 * from any thread: under the object lock. */
static void close_stream(GstZelvoSrc *self) {
  GST_OBJECT_LOCK(self);
  zelvo_stream_handle *strmh = self->strmh;
  self->strmh = NULL;
  GST_OBJECT_UNLOCK(self);
  if (strmh) zelvo_stream_close(strmh);
}

static gboolean gst_zelvo_src_start(GstBaseSrc *src) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  zelvo_error r = zelvo_init(&self->ctx, NULL);
  if (r != ZELVO_SUCCESS) {
    report_open_error(self, r, "zelvo_init");
    return FALSE;
  }
  zelvo_device *dev = NULL;
  r = find_camera(self, &dev);
  if (r == ZELVO_SUCCESS) {
    zelvo_device_handle *devh = NULL;
    r = zelvo_open(dev, &devh);
    zelvo_unref_device(dev);
    if (r == ZELVO_SUCCESS) {
      GST_OBJECT_LOCK(self);
      self->devh = devh;
      GST_OBJECT_UNLOCK(self);
      zelvo_gst_apply_pending_controls(self);
      zelvo_gst_color_balance_open(self);
      return TRUE;
    }
  }
  char what[64];
  if (self->serial || self->vendor_id || self->product_id)
    g_snprintf(what, sizeof what, "%04x:%04x%s%s", self->vendor_id, self->product_id, self->serial ? " serial " : "",
               self->serial ? self->serial : "");
  else
    g_snprintf(what, sizeof what, "device-index %d", self->device_index);
  report_open_error(self, r, what);
  zelvo_exit(self->ctx);
  self->ctx = NULL;
  return FALSE;
}

static gboolean gst_zelvo_src_stop(GstBaseSrc *src) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  close_stream(self);
  GST_OBJECT_LOCK(self);
  zelvo_device_handle *devh = self->devh;
  self->devh = NULL;
  GST_OBJECT_UNLOCK(self);
  zelvo_gst_color_balance_close(self);
  if (devh) zelvo_close(devh);
  if (self->ctx) zelvo_exit(self->ctx);
  self->ctx = NULL;
  return TRUE;
}

static GstCaps *gst_zelvo_src_get_caps(GstBaseSrc *src, GstCaps *filter) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  GstCaps *caps = self->devh ? zelvo_gst_device_caps(self->devh) : zelvo_gst_template_caps();
  if (filter) {
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

static gboolean gst_zelvo_src_set_caps(GstBaseSrc *src, GstCaps *caps) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  zelvo_gst_mode mode;
  if (!self->devh || !zelvo_gst_mode_for_caps(self->devh, caps, &mode)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("The camera has no such mode"), ("caps %" GST_PTR_FORMAT, caps));
    return FALSE;
  }
  /* A caps change renegotiates: the running stream ends first. */
  close_stream(self);
  zelvo_stream_ctrl_block ctrl;
  memset(&ctrl, 0, sizeof ctrl);
  ctrl.bInterfaceNumber = mode.interface_number;
  (void)zelvo_claim_if(self->devh, mode.interface_number);
  (void)zelvo_query_stream_ctrl(self->devh, &ctrl, 1, ZELVO_GET_MAX);
  ctrl.bmHint = 0x0001; /* keep the frame interval */
  ctrl.bFormatIndex = mode.format->bFormatIndex;
  ctrl.bFrameIndex = mode.frame->bFrameIndex;
  ctrl.dwFrameInterval = mode.interval;
  zelvo_stream_handle *strmh = NULL;
  zelvo_error r = zelvo_probe_stream_ctrl(self->devh, &ctrl);
  if (r == ZELVO_SUCCESS) r = zelvo_stream_open_ctrl(self->devh, &strmh, &ctrl);
  if (r == ZELVO_SUCCESS) {
    r = zelvo_stream_start(strmh, NULL, NULL, 0);
    if (r != ZELVO_SUCCESS) zelvo_stream_close(strmh);
  }
  if (r != ZELVO_SUCCESS) {
    if (r == ZELVO_ERROR_NO_BANDWIDTH)
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Not enough USB bandwidth for %dx%d", mode.frame->wWidth,
                                               mode.frame->wHeight),
                        ("%s", zelvo_strerror(r)));
    else
      GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Cannot start the camera's stream"), ("%s", zelvo_strerror(r)));
    return FALSE;
  }
  GST_OBJECT_LOCK(self);
  self->strmh = strmh;
  self->mode = mode;
  self->frame_duration = gst_util_uint64_scale(mode.interval, 100, 1);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

static gboolean gst_zelvo_src_query(GstBaseSrc *src, GstQuery *query) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    GST_OBJECT_LOCK(self);
    const gboolean streaming = self->strmh != NULL;
    const GstClockTime interval = self->frame_duration;
    GST_OBJECT_UNLOCK(self);
    if (!streaming) return FALSE;
    /* A frame is whole one interval after its capture began; the library keeps
     * only the latest, so no more than that is ever held back. */
    gst_query_set_latency(query, TRUE, interval, interval);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(parent_class)->query(src, query);
}

static gboolean gst_zelvo_src_unlock(GstBaseSrc *src) {
  g_atomic_int_set(&GST_ZELVO_SRC(src)->unlocking, 1);
  return TRUE;
}

static gboolean gst_zelvo_src_unlock_stop(GstBaseSrc *src) {
  g_atomic_int_set(&GST_ZELVO_SRC(src)->unlocking, 0);
  return TRUE;
}

static GstClockTime monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return GST_TIMESPEC_TO_TIME(now);
}

/* The running time at which the frame was taken: its capture time where the
 * camera's clock gave one, else its completion, as an age before now. */
static GstClockTime running_time_of(GstZelvoSrc *self, const zelvo_frame *frame) {
  GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
  if (!clock) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  const zelvo_timespec *at =
      (frame->flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) ? &frame->capture_time : &frame->completed_time;
  const GstClockTime taken = (GstClockTime)at->tv_sec * GST_SECOND + (GstClockTime)at->tv_nsec;
  const GstClockTime mono = monotonic_ns();
  const GstClockTime age = mono > taken ? mono - taken : 0;
  if (now < base + age) return 0;
  return now - base - age;
}

static GstFlowReturn gst_zelvo_src_create(GstPushSrc *psrc, GstBuffer **out) {
  GstZelvoSrc *self = GST_ZELVO_SRC(psrc);
  if (!self->strmh) return GST_FLOW_NOT_NEGOTIATED;
  for (;;) {
    if (g_atomic_int_get(&self->unlocking)) return GST_FLOW_FLUSHING;
    zelvo_frame *frame = NULL;
    /* Short waits, so that a flush is seen soon. */
    const zelvo_error r = zelvo_stream_get_frame(self->strmh, &frame, 50000);
    if (r == ZELVO_ERROR_TIMEOUT || (r == ZELVO_SUCCESS && !frame)) continue;
    if (r != ZELVO_SUCCESS) {
      if (r == ZELVO_ERROR_NO_DEVICE || r == ZELVO_ERROR_IO)
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera was unplugged or stopped sending"),
                          ("%s", zelvo_strerror(r)));
      else
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera's stream failed"), ("%s", zelvo_strerror(r)));
      return GST_FLOW_ERROR;
    }
    if (self->drop_damaged && (frame->flags & (ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE))) continue;

    /* The frame is the stream's until the next poll: one copy. */
    GstBuffer *buf = gst_buffer_new_allocate(NULL, frame->data_size, NULL);
    if (!buf) return GST_FLOW_ERROR;
    gst_buffer_fill(buf, 0, frame->data, frame->data_size);
    GST_BUFFER_PTS(buf) = running_time_of(self, frame);
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buf) = self->frame_duration;
    GST_BUFFER_OFFSET(buf) = frame->sequence;
    GST_BUFFER_OFFSET_END(buf) = (guint64)frame->sequence + 1;
    if (frame->flags & (ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE))
      GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_CORRUPTED);
    *out = buf;
    return GST_FLOW_OK;
  }
}

static void gst_zelvo_src_finalize(GObject *object) {
  GstZelvoSrc *self = GST_ZELVO_SRC(object);
  g_free(self->serial);
  g_hash_table_unref(self->pending_controls);
  if (self->extra_controls) gst_structure_free(self->extra_controls);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_zelvo_src_class_init(GstZelvoSrcClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass *pushsrc_class = GST_PUSH_SRC_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(zelvo_src_debug, "zelvosrc", 0, "USB Video Class camera source");

  gobject_class->set_property = gst_zelvo_src_set_property;
  gobject_class->get_property = gst_zelvo_src_get_property;
  gobject_class->finalize = gst_zelvo_src_finalize;

  g_object_class_install_property(
      gobject_class, PROP_DEVICE_INDEX,
      g_param_spec_int("device-index", "Device index", "The camera by its place in the list of cameras", 0,
                       G_MAXINT, 0, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_SERIAL,
      g_param_spec_string("serial", "Serial number", "The camera with this serial number", NULL,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_VENDOR_ID,
      g_param_spec_uint("vendor-id", "Vendor id", "The camera with this USB vendor id (0: any)", 0, 0xFFFF, 0,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_PRODUCT_ID,
      g_param_spec_uint("product-id", "Product id", "The camera with this USB product id (0: any)", 0, 0xFFFF, 0,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_DROP_DAMAGED,
      g_param_spec_boolean("drop-damaged", "Drop damaged frames",
                           "Drop the frames the library flags as damaged or incomplete instead of marking them "
                           "corrupted",
                           FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
  zelvo_gst_install_controls(gobject_class, PROP_FIRST_CONTROL, PROP_EXTRA_CONTROLS);

  gst_element_class_set_static_metadata(element_class, "USB Video Class camera source", "Source/Video",
                                        "Frames from a USB Video Class camera through libzelvo", "libzelvo");
  GstPadTemplate *templ = gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, zelvo_gst_template_caps());
  gst_element_class_add_pad_template(element_class, templ);

  basesrc_class->start = gst_zelvo_src_start;
  basesrc_class->stop = gst_zelvo_src_stop;
  basesrc_class->get_caps = gst_zelvo_src_get_caps;
  basesrc_class->set_caps = gst_zelvo_src_set_caps;
  basesrc_class->query = gst_zelvo_src_query;
  basesrc_class->unlock = gst_zelvo_src_unlock;
  basesrc_class->unlock_stop = gst_zelvo_src_unlock_stop;
  pushsrc_class->create = gst_zelvo_src_create;
}

static void gst_zelvo_src_init(GstZelvoSrc *self) {
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  self->pending_controls = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
}
