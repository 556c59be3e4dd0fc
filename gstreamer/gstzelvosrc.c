/* zelvosrc: a live push source over the library's polling stream. The camera
 * opens when the element goes from NULL to READY (and closes on the way
 * back), so that a missing camera fails that state change with one error of
 * its own; the mode is negotiated in set_caps() (again on a caps
 * change), and create() hands out one frame per buffer, stamped with the
 * pipeline's running time at capture, its duration, and its sequence number
 * as offset so that gaps show downstream. */
#include "gstzelvosrc.h"

#include "gstzelvocolorbalance.h"
#include "gstzelvocontrols.h"
#include "gstzelvolentbuffer.h"

#include "zelvo_src_camera.h"

#include <string.h>
#include <time.h>

GST_DEBUG_CATEGORY(zelvo_src_debug);
#define GST_CAT_DEFAULT zelvo_src_debug

/* A camera sends a frame at least every second or so; five seconds of
 * silence is a camera that stopped. */
#define ZELVO_SRC_DEFAULT_TIMEOUT_MS 5000

enum {
  PROP_0,
  PROP_DEVICE_INDEX,
  PROP_SERIAL,
  PROP_VENDOR_ID,
  PROP_PRODUCT_ID,
  PROP_DROP_DAMAGED,
  PROP_TIMEOUT,
  PROP_EOS_ON_TIMEOUT,
  PROP_COPY_FRAMES,
  PROP_LENT_BUFFERS,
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
    case PROP_TIMEOUT: g_atomic_int_set(&self->timeout_ms, g_value_get_uint(value)); return;
    case PROP_EOS_ON_TIMEOUT: g_atomic_int_set(&self->eos_on_timeout, g_value_get_boolean(value)); return;
    case PROP_COPY_FRAMES: self->copy_frames = g_value_get_boolean(value); return;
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
    case PROP_TIMEOUT: g_value_set_uint(value, (guint)g_atomic_int_get(&self->timeout_ms)); return;
    case PROP_EOS_ON_TIMEOUT: g_value_set_boolean(value, g_atomic_int_get(&self->eos_on_timeout)); return;
    case PROP_COPY_FRAMES: g_value_set_boolean(value, self->copy_frames); return;
    case PROP_LENT_BUFFERS: g_value_set_int(value, g_atomic_int_get(&self->lent_buffers)); return;
  }
  if (!zelvo_gst_get_control_property(self, prop_id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

/* The stream is set and closed on the streaming thread, and read by queries
 * from any thread: under the object lock. */
static void close_stream(GstZelvoSrc *self) {
  /* The pointer is taken out under the lock but closed outside it: a query then sees either a
     stream or none, and never waits for the close. With no stream open this does nothing, so both
     stop() and set_caps() can call it freely. */
  GST_OBJECT_LOCK(self);
  zelvo_stream_handle *strmh = self->strmh;
  self->strmh = NULL;
  GST_OBJECT_UNLOCK(self);
  if (strmh) zelvo_stream_close(strmh);
}

/* Once no property call or query holds the handle any more. */
static void close_camera(GstZelvoSrc *self) {
  close_stream(self);
  zelvo_gst_color_balance_close(self);
  zelvo_src_close_camera(self);
}

static GstStateChangeReturn gst_zelvo_src_change_state(GstElement *element, GstStateChange transition) {
  GstZelvoSrc *self = GST_ZELVO_SRC(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    zelvo_device_handle *devh = zelvo_src_open_camera(self);
    if (!devh) return GST_STATE_CHANGE_FAILURE;
    zelvo_gst_apply_pending_controls(self, devh);
    zelvo_gst_color_balance_open(self, devh);
  }
  const GstStateChangeReturn r = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL ||
      (transition == GST_STATE_CHANGE_NULL_TO_READY && r == GST_STATE_CHANGE_FAILURE))
    close_camera(self);
  return r;
}

/* The stream ends with the streaming thread; the camera stays open in READY. */
static gboolean gst_zelvo_src_stop(GstBaseSrc *src) {
  close_stream(GST_ZELVO_SRC(src));
  return TRUE;
}

static GstCaps *gst_zelvo_src_get_caps(GstBaseSrc *src, GstCaps *filter) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  zelvo_device_handle *devh = zelvo_handle_guard_borrow(&self->device);
  GstCaps *caps = devh ? zelvo_gst_device_caps(devh) : zelvo_gst_template_caps();
  if (devh) zelvo_handle_guard_return(&self->device);
  if (filter) {
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

static gboolean start_stream(GstZelvoSrc *self, zelvo_device_handle *devh, GstCaps *caps) {
  zelvo_gst_mode mode;
  if (!devh || !zelvo_gst_mode_for_caps(devh, caps, &mode)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("The camera has no such mode"), ("caps %" GST_PTR_FORMAT, caps));
    return FALSE;
  }
  close_stream(self);
  zelvo_stream_ctrl_block ctrl;
  memset(&ctrl, 0, sizeof ctrl);
  ctrl.bInterfaceNumber = mode.interface_number;
  (void)zelvo_claim_if(devh, mode.interface_number);
  (void)zelvo_query_stream_ctrl(devh, &ctrl, 1, ZELVO_GET_MAX);
  ctrl.bmHint = 0x0001; /* keep the frame interval */
  ctrl.bFormatIndex = mode.format->bFormatIndex;
  ctrl.bFrameIndex = mode.frame->bFrameIndex;
  ctrl.dwFrameInterval = mode.interval;
  zelvo_stream_handle *strmh = NULL;
  zelvo_error r = zelvo_probe_stream_ctrl(devh, &ctrl);
  if (r == ZELVO_SUCCESS) r = zelvo_stream_open_ctrl(devh, &strmh, &ctrl);
  if (r == ZELVO_SUCCESS) {
    /* Buffers downstream holds (queues, a sink's last buffer) are lent frames. */
    (void)zelvo_stream_set_frame_pool(strmh, ZELVO_SRC_LENT_FRAMES);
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

/* A caps change renegotiates: the running stream ends first. */
static gboolean gst_zelvo_src_set_caps(GstBaseSrc *src, GstCaps *caps) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  zelvo_device_handle *devh = zelvo_handle_guard_borrow(&self->device);
  const gboolean ok = start_stream(self, devh, caps);
  if (devh) zelvo_handle_guard_return(&self->device);
  return ok;
}

static gboolean gst_zelvo_src_query(GstBaseSrc *src, GstQuery *query) {
  GstZelvoSrc *self = GST_ZELVO_SRC(src);
  /* Only latency is answered here; all other queries go to the base class. Without a stream the
     interval is not known, and the query fails. */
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
  /* Called from another thread to get create() out of its loop. The flag is only set here, and
     create() notices it at its next turn. unlock_stop() has to clear it before frames can flow
     again. */
  g_atomic_int_set(&GST_ZELVO_SRC(src)->unlocking, 1);
  return TRUE;
}

static gboolean gst_zelvo_src_unlock_stop(GstBaseSrc *src) {
  g_atomic_int_set(&GST_ZELVO_SRC(src)->unlocking, 0);
  return TRUE;
}

/* Serves as the common scale for frame times and the present, so that a frame's age can be
   measured without involving the pipeline's clock. */
static GstClockTime monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return GST_TIMESPEC_TO_TIME(now);
}

/* The running time at which the frame was taken: its capture time where the
 * camera's clock gave one, else its completion, as an age before now. */
static GstClockTime running_time_of(GstZelvoSrc *self, const zelvo_frame *frame) {
  /* The pipeline's clock need not be the monotonic one, so the two are never subtracted from each
     other. Only the frame's age carries over: with the pipeline clock at 100 s, a base time of 90
     s and a frame 20 ms old, the result is 9.98 s. */
  GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
  /* An element has no clock until its pipeline gives it one. The buffer then goes out without a
     timestamp. */
  if (!clock) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  const zelvo_timespec *at =
      (frame->flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) ? &frame->capture_time : &frame->completed_time;
  const GstClockTime taken = (GstClockTime)at->tv_sec * GST_SECOND + (GstClockTime)at->tv_nsec;
  const GstClockTime mono = monotonic_ns();
  /* These times are unsigned. A capture time slightly ahead of the present counts as age 0 rather
     than wrapping to a huge age. */
  const GstClockTime age = mono > taken ? mono - taken : 0;
  /* A frame taken before the pipeline began to run gets 0, since the subtraction would wrap. With
     5 ms since the base time and an age of 20 ms, it would be 15 ms below zero. */
  if (now < base + age) return 0;
  return now - base - age;
}

static GstFlowReturn gst_zelvo_src_create(GstPushSrc *psrc, GstBuffer **out) {
  GstZelvoSrc *self = GST_ZELVO_SRC(psrc);
  if (!self->strmh) return GST_FLOW_NOT_NEGOTIATED;
  /* The camera's silence counts from here: time spent downstream is not its. */
  const guint timeout_ms = (guint)g_atomic_int_get(&self->timeout_ms);
  const GstClockTime give_up = timeout_ms ? monotonic_ns() + timeout_ms * GST_MSECOND : GST_CLOCK_TIME_NONE;
  for (;;) {
    if (g_atomic_int_get(&self->unlocking)) return GST_FLOW_FLUSHING;
    zelvo_frame *frame = NULL;
    /* Short waits, so that a flush is seen soon. */
    const zelvo_error r = zelvo_stream_get_frame(self->strmh, &frame, 50000);
    if (r == ZELVO_ERROR_TIMEOUT || (r == ZELVO_SUCCESS && !frame)) {
      if (give_up == GST_CLOCK_TIME_NONE || monotonic_ns() < give_up) continue;
      /* Either way the stream ends downstream too (a recording is finished),
       * and an error is this one alone: a GST_FLOW_ERROR would make the base
       * class post a second, generic one. */
      if (g_atomic_int_get(&self->eos_on_timeout))
        GST_INFO_OBJECT(self, "no frame for %u ms: end of stream", timeout_ms);
      else
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera sent no frame for %u ms", timeout_ms),
                          ("the timeout property; eos-on-timeout=true ends the stream without an error"));
      return GST_FLOW_EOS;
    }
    if (r != ZELVO_SUCCESS) {
      if (r == ZELVO_ERROR_NO_DEVICE || r == ZELVO_ERROR_IO)
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera was unplugged or stopped sending"),
                          ("%s", zelvo_strerror(r)));
      else
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera's stream failed"), ("%s", zelvo_strerror(r)));
      /* This error alone, as on a timeout: EOS, not GST_FLOW_ERROR. */
      return GST_FLOW_EOS;
    }
    if (self->drop_damaged && (frame->flags & (ZELVO_FRAME_FLAG_ERROR | ZELVO_FRAME_FLAG_INCOMPLETE))) continue;

    /* The frame is lent: the buffer is the stream's own memory, no copy.
     * Once downstream holds as many as the stream may lend, frames are
     * copied, so an element that keeps many buffers never starves the
     * stream. */
    const gboolean lend = !self->copy_frames && g_atomic_int_get(&self->lent_buffers) < ZELVO_SRC_LENT_FRAMES;
    GstBuffer *buf = lend ? zelvo_gst_lend_frame(self->strmh, &self->lent_buffers) : NULL;
    if (!buf) buf = zelvo_gst_copy_frame(frame);
    if (!buf) return GST_FLOW_ERROR;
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
  zelvo_handle_guard_clear(&self->device);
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
  g_object_class_install_property(
      gobject_class, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Timeout",
                        "Milliseconds without a frame from the camera before the stream ends with an error "
                        "(or with EOS, see eos-on-timeout); 0 waits for ever",
                        0, G_MAXUINT, ZELVO_SRC_DEFAULT_TIMEOUT_MS,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property(
      gobject_class, PROP_EOS_ON_TIMEOUT,
      g_param_spec_boolean("eos-on-timeout", "EOS on timeout",
                           "End the stream (EOS) instead of posting an error when the timeout passes", FALSE,
                           G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property(
      gobject_class, PROP_COPY_FRAMES,
      g_param_spec_boolean("copy-frames", "Copy frames",
                           "Copy each frame into a buffer of its own instead of handing out the library's frame "
                           "buffer without a copy",
                           FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property(
      gobject_class, PROP_LENT_BUFFERS,
      g_param_spec_int("lent-buffers", "Lent buffers",
                       "Buffers alive whose memory is a frame buffer of the camera's stream (no copy)", 0, G_MAXINT,
                       0, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  zelvo_gst_install_controls(gobject_class, PROP_FIRST_CONTROL, PROP_EXTRA_CONTROLS);

  gst_element_class_set_static_metadata(element_class, "USB Video Class camera source", "Source/Video",
                                        "Frames from a USB Video Class camera through libzelvo", "libzelvo");
  GstPadTemplate *templ = gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, zelvo_gst_template_caps());
  gst_element_class_add_pad_template(element_class, templ);

  element_class->change_state = gst_zelvo_src_change_state;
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
  self->timeout_ms = ZELVO_SRC_DEFAULT_TIMEOUT_MS;
  zelvo_handle_guard_init(&self->device);
}
