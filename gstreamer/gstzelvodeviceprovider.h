/* The device provider: libzelvo cameras in GStreamer's device monitor, each
 * with its caps and a zelvosrc that opens it. */
#ifndef GST_ZELVO_DEVICE_PROVIDER_H
#define GST_ZELVO_DEVICE_PROVIDER_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ZELVO_DEVICE_PROVIDER (gst_zelvo_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstZelvoDeviceProvider, gst_zelvo_device_provider, GST, ZELVO_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_ZELVO_DEVICE (gst_zelvo_device_get_type())
G_DECLARE_FINAL_TYPE(GstZelvoDevice, gst_zelvo_device, GST, ZELVO_DEVICE, GstDevice)

G_END_DECLS

#endif
