/* Opening and closing zelvosrc's camera: the one chosen by its properties,
 * in a library context of its own, handed to the element's handle guard. */
#include "zelvo_src_camera.h"

GST_DEBUG_CATEGORY_EXTERN(zelvo_src_debug);
#define GST_CAT_DEFAULT zelvo_src_debug

/* Posts one element error: what goes into the message for the user, the library's text for r into
   the debug detail. */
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
  /* One of the three is enough, since 0 and NULL match any device; device_index is then ignored. */
  if (self->serial || self->vendor_id || self->product_id)
    return zelvo_find_device(self->ctx, dev, (int)self->vendor_id, (int)self->product_id, self->serial);
  zelvo_device **list = NULL;
  zelvo_error r = zelvo_get_device_list(self->ctx, &list);
  if (r != ZELVO_SUCCESS) return r;
  int n = 0;
  while (list[n]) n++;
  /* Stands when the index is out of range: with two cameras, n is 2, and index 2 or -1 ends here. */
  r = ZELVO_ERROR_NO_DEVICE;
  if (self->device_index >= 0 && self->device_index < n) {
    *dev = list[self->device_index];
    /* Taken before the list is freed, because that call drops the reference of every listed
       device, the chosen one included. */
    zelvo_ref_device(*dev);
    r = ZELVO_SUCCESS;
  }
  zelvo_free_device_list(list, 1);
  return r;
}

zelvo_device_handle *zelvo_src_open_camera(GstZelvoSrc *self) {
  zelvo_error r = zelvo_init(&self->ctx, NULL);
  if (r != ZELVO_SUCCESS) {
    report_open_error(self, r, "zelvo_init");
    return NULL;
  }
  zelvo_device *dev = NULL;
  r = find_camera(self, &dev);
  if (r == ZELVO_SUCCESS) {
    zelvo_device_handle *devh = NULL;
    r = zelvo_open(dev, &devh);
    /* Right after a success or a failure alike: an open handle keeps its own reference on the
       device. */
    zelvo_unref_device(dev);
    if (r == ZELVO_SUCCESS) {
      /* From here on other threads can borrow the handle, so it is published only once the open
         has succeeded. */
      zelvo_handle_guard_set(&self->device, devh);
      return devh;
    }
  }
  /* A serial alone reads as 0000:0000 serial X; g_snprintf cuts a long one to fit the 64 bytes. */
  char what[64];
  if (self->serial || self->vendor_id || self->product_id)
    g_snprintf(what, sizeof what, "%04x:%04x%s%s", self->vendor_id, self->product_id, self->serial ? " serial " : "",
               self->serial ? self->serial : "");
  else
    g_snprintf(what, sizeof what, "device-index %d", self->device_index);
  report_open_error(self, r, what);
  zelvo_exit(self->ctx);
  /* Reset so that a later zelvo_src_close_camera does not exit the same context twice. */
  self->ctx = NULL;
  return NULL;
}

void zelvo_src_close_camera(GstZelvoSrc *self) {
  /* Gives NULL when no camera was open, so closing after a failed open, or twice, does nothing. */
  zelvo_device_handle *devh = zelvo_handle_guard_take(&self->device);
  if (devh) zelvo_close(devh);
  if (self->ctx) zelvo_exit(self->ctx);
  self->ctx = NULL;
}

