/* zelvosrc's GstColorBalance (see gstzelvocolorbalance.h). */
#include "gstzelvocolorbalance.h"

#include "gstzelvocontrols.h"

/* The channels, by the labels colour balance users look for. */
static const struct {
  const char *label, *control;
} kChannels[] = {{"BRIGHTNESS", "brightness"}, {"CONTRAST", "contrast"}, {"SATURATION", "saturation"}, {"HUE", "hue"}};

/* Matches by label text, not by pointer, so another channel object with the same label works as
   well. A label outside the table gives NULL, which both callers test before they touch the
   camera. */
static const char *control_of(GstColorBalanceChannel *channel) {
  for (size_t i = 0; i < G_N_ELEMENTS(kChannels); i++)
    if (g_strcmp0(channel->label, kChannels[i].label) == 0) return kChannels[i].control;
  return NULL;
}

/* The new list is built from the camera's answers before the object lock is taken, so the lock
   covers just the pointer swap. The list it replaces is released after unlocking. */
void zelvo_gst_color_balance_open(GstZelvoSrc *self, zelvo_device_handle *devh) {
  GList *channels = NULL;
  for (size_t i = 0; i < G_N_ELEMENTS(kChannels); i++) {
    zelvo_control_info info;
    if (zelvo_get_control_info(devh, kChannels[i].control, &info) != ZELVO_SUCCESS) continue;
    /* A channel has to state both ends of its range, so a control that does not answer both
       minimum and maximum gets no channel. */
    if (!(info.answered & ZELVO_CONTROL_HAS_MIN) || !(info.answered & ZELVO_CONTROL_HAS_MAX)) continue;
    GstColorBalanceChannel *c = g_object_new(GST_TYPE_COLOR_BALANCE_CHANNEL, NULL);
    c->label = g_strdup(kChannels[i].label);
    c->min_value = (gint)info.min[0];
    c->max_value = (gint)info.max[0];
    channels = g_list_append(channels, c);
  }
  GST_OBJECT_LOCK(self);
  GList *old = self->balance_channels;
  self->balance_channels = channels;
  GST_OBJECT_UNLOCK(self);
  g_list_free_full(old, g_object_unref);
}

void zelvo_gst_color_balance_close(GstZelvoSrc *self) {
  GST_OBJECT_LOCK(self);
  GList *old = self->balance_channels;
  self->balance_channels = NULL;
  GST_OBJECT_UNLOCK(self);
  g_list_free_full(old, g_object_unref);
}

static const GList *list_channels(GstColorBalance *balance) { return GST_ZELVO_SRC(balance)->balance_channels; }

static void set_value(GstColorBalance *balance, GstColorBalanceChannel *channel, gint value) {
  GstZelvoSrc *self = GST_ZELVO_SRC(balance);
  const char *control = control_of(channel);
  if (!control || !zelvo_gst_set_control_by_name(self, control, value)) return;
  /* A refused write is not reported back by the call above, so listeners get the value read again
     from the camera instead of the one asked for. */
  gst_color_balance_value_changed(balance, channel, gst_color_balance_get_value(balance, channel));
}

static gint get_value(GstColorBalance *balance, GstColorBalanceChannel *channel) {
  GstZelvoSrc *self = GST_ZELVO_SRC(balance);
  const char *control = control_of(channel);
  int64_t v = 0;
  if (!control) return 0;
  /* The handle is borrowed for this one read. A failed read gives 0, and the handle is returned on
     that path too. */
  zelvo_device_handle *devh = zelvo_handle_guard_borrow(&self->device);
  if (!devh) return 0;
  if (zelvo_get_control_value(devh, control, &v, 1, ZELVO_GET_CUR) != ZELVO_SUCCESS) v = 0;
  zelvo_handle_guard_return(&self->device);
  return (gint)v;
}

static GstColorBalanceType get_balance_type(GstColorBalance *balance) {
  (void)balance;
  return GST_COLOR_BALANCE_HARDWARE;
}

void zelvo_gst_color_balance_init(GstColorBalanceInterface *iface) {
  iface->list_channels = list_channels;
  iface->set_value = set_value;
  iface->get_value = get_value;
  iface->get_balance_type = get_balance_type;
}
