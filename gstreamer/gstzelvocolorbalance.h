/* zelvosrc's GstColorBalance: brightness, contrast, saturation and hue of
 * the open camera, with its own ranges, through the control properties. */
#ifndef GST_ZELVO_COLOR_BALANCE_H
#define GST_ZELVO_COLOR_BALANCE_H

#include <gst/video/colorbalance.h>

#include "gstzelvosrc.h"

G_BEGIN_DECLS

void zelvo_gst_color_balance_init(GstColorBalanceInterface *iface);
/* The channels of the camera just opened, and their end at close. */
void zelvo_gst_color_balance_open(GstZelvoSrc *self, zelvo_device_handle *devh);
void zelvo_gst_color_balance_close(GstZelvoSrc *self);

G_END_DECLS

#endif
