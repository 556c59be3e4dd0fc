/* Lists the cameras for GStreamer's device monitor. Each is opened briefly to
 * read its modes; the element it makes finds the camera again by serial
 * number where it has one, else by vendor and product id. */
#include "gstzelvodeviceprovider.h"

#include <libzelvo/libzelvo.h>

#include "zelvo_caps.h"

struct _GstZelvoDeviceProvider {
  GstDeviceProvider parent;
};

/* Holds what create_element needs to find the camera again. describe() fills the fields straight
   after construction, since they are not GObject properties. The serial is an owned copy and may
   be NULL. */
struct _GstZelvoDevice {
  GstDevice parent;
  gchar *serial;
  guint vendor_id, product_id;
};

G_DEFINE_TYPE(GstZelvoDevice, gst_zelvo_device, GST_TYPE_DEVICE);
G_DEFINE_TYPE(GstZelvoDeviceProvider, gst_zelvo_device_provider, GST_TYPE_DEVICE_PROVIDER);

/* Makes the element for the monitor's user, or gives NULL when no zelvosrc factory is registered. */
static GstElement *gst_zelvo_device_create_element(GstDevice *device, const gchar *name) {
  GstZelvoDevice *self = GST_ZELVO_DEVICE(device);
  GstElement *src = gst_element_factory_make("zelvosrc", name);
  if (!src) return NULL;
  /* A camera without a serial number may have NULL or an empty string here. Both fall through to
     the ids, which cannot tell two cameras of the same model apart. */
  if (self->serial && *self->serial)
    g_object_set(src, "serial", self->serial, NULL);
  else
    g_object_set(src, "vendor-id", self->vendor_id, "product-id", self->product_id, NULL);
  return src;
}

static void gst_zelvo_device_finalize(GObject *object) {
  g_free(GST_ZELVO_DEVICE(object)->serial);
  G_OBJECT_CLASS(gst_zelvo_device_parent_class)->finalize(object);
}

static void gst_zelvo_device_class_init(GstZelvoDeviceClass *klass) {
  GST_DEVICE_CLASS(klass)->create_element = gst_zelvo_device_create_element;
  G_OBJECT_CLASS(klass)->finalize = gst_zelvo_device_finalize;
}

static void gst_zelvo_device_init(GstZelvoDevice *self) { (void)self; }

/* A device for one camera, or NULL when it cannot be opened. */
static GstDevice *describe(zelvo_device *dev) {
  /* From here on the descriptor is freed at the single exit below, whether or not the camera
     opens. A camera that fails to open yields NULL and is left out of the list. */
  zelvo_device_descriptor *desc = NULL;
  if (zelvo_get_device_descriptor(dev, &desc) != ZELVO_SUCCESS) return NULL;
  zelvo_device_handle *devh = NULL;
  GstDevice *device = NULL;
  if (zelvo_open(dev, &devh) == ZELVO_SUCCESS) {
    /* The modes can only be read through the open handle, so the caps are built before it is
       closed. */
    GstCaps *caps = zelvo_gst_device_caps(devh);
    zelvo_close(devh);
    /* With neither name present this gives " USB camera". g_strstrip then trims it in place to
       "USB camera" and returns the same pointer, so name can still be freed below. */
    gchar *name = g_strdup_printf("%s %s", desc->manufacturer_name ? desc->manufacturer_name : "",
                                  desc->product_name ? desc->product_name : "USB camera");
    GstStructure *props = gst_structure_new("zelvo-device-properties", "device.api", G_TYPE_STRING, "libzelvo",
                                            "device.vendor.id", G_TYPE_UINT, (guint)desc->idVendor,
                                            "device.product.id", G_TYPE_UINT, (guint)desc->idProduct,
                                            "device.serial", G_TYPE_STRING,
                                            desc->serial_number ? desc->serial_number : "", "device.bus", G_TYPE_UINT,
                                            (guint)zelvo_get_bus_number(dev), "device.address", G_TYPE_UINT,
                                            (guint)zelvo_get_device_address(dev), NULL);
    device = g_object_new(GST_TYPE_ZELVO_DEVICE, "display-name", g_strstrip(name), "device-class",
                          "Video/Source", "caps", caps, "properties", props, NULL);
    GstZelvoDevice *zd = GST_ZELVO_DEVICE(device);
    /* A missing serial stays NULL, as g_strdup(NULL) returns NULL. */
    zd->serial = g_strdup(desc->serial_number);
    zd->vendor_id = desc->idVendor;
    zd->product_id = desc->idProduct;
    gst_structure_free(props);
    gst_caps_unref(caps);
    g_free(name);
  }
  zelvo_free_device_descriptor(desc);
  return device;
}

static GList *gst_zelvo_device_provider_probe(GstDeviceProvider *provider) {
  (void)provider;
  GList *devices = NULL;
  zelvo_context *ctx = NULL;
  if (zelvo_init(&ctx, NULL) != ZELVO_SUCCESS) return NULL;
  zelvo_device **list = NULL;
  if (zelvo_get_device_list(ctx, &list) == ZELVO_SUCCESS) {
    for (zelvo_device **it = list; *it; ++it) {
      GstDevice *device = describe(*it);
      /* A new GstDevice has a floating reference. Sinking it gives the returned list a real one,
         which the caller releases. */
      if (device) devices = g_list_append(devices, gst_object_ref_sink(device));
    }
    zelvo_free_device_list(list, 1);
  }
  /* The context can end here because the devices keep only copied strings, ids and caps, and no
     library pointers. */
  zelvo_exit(ctx);
  return devices;
}

static void gst_zelvo_device_provider_class_init(GstZelvoDeviceProviderClass *klass) {
  GstDeviceProviderClass *dp_class = GST_DEVICE_PROVIDER_CLASS(klass);
  /* Only probe is set, so the monitor gets the cameras present at that moment. Nothing here
     announces one plugged in or removed later. */
  dp_class->probe = gst_zelvo_device_provider_probe;
  gst_device_provider_class_set_static_metadata(dp_class, "libzelvo camera provider", "Source/Video",
                                                "Lists USB Video Class cameras reachable through libzelvo",
                                                "libzelvo");
}

static void gst_zelvo_device_provider_init(GstZelvoDeviceProvider *self) { (void)self; }
