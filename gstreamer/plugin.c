/* The zelvo plugin: the zelvosrc element and its device provider. */
#include <gst/gst.h>

#include "gstzelvodeviceprovider.h"
#include "gstzelvosrc.h"

/* The && skips the device provider when the element fails to register. Rank NONE keeps
   autoplugging from picking zelvosrc, while a device monitor ignores providers of that rank, hence
   PRIMARY. */
static gboolean plugin_init(GstPlugin *plugin) {
  return gst_element_register(plugin, "zelvosrc", GST_RANK_NONE, GST_TYPE_ZELVO_SRC) &&
         gst_device_provider_register(plugin, "zelvodeviceprovider", GST_RANK_PRIMARY, GST_TYPE_ZELVO_DEVICE_PROVIDER);
}

#define PACKAGE "libzelvo"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zelvo, "USB Video Class cameras through libzelvo", plugin_init,
                  ZELVO_VERSION, "unknown", PACKAGE, "libzelvo")
