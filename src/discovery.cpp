// Enumeration of video-class devices, lookup by identity, reference counting
// and device descriptor summaries.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr uint8_t kClassVideo = 0x0E;
constexpr uint8_t kClassVendorSpecific = 0xFF;
constexpr uint8_t kSubclassVideoStreaming = 0x02;
constexpr uint16_t kVendorImagingSource = 0x199E;

bool is_video_device(const libusb_device_descriptor &dev_desc, const libusb_config_descriptor *config) {
  const bool never_video =
      dev_desc.idVendor == kVendorImagingSource && dev_desc.idProduct >= 0x8201 && dev_desc.idProduct <= 0x8208;
  if (never_video) return false;
  const bool vendor_class_streams =
      dev_desc.idVendor == kVendorImagingSource && (dev_desc.idProduct == 0x8101 || dev_desc.idProduct == 0x8102);

  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface &iface = config->interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor &alt = iface.altsetting[a];
      if (alt.bInterfaceSubClass != kSubclassVideoStreaming) continue;
      if (alt.bInterfaceClass == kClassVideo) return true;
      if (vendor_class_streams && alt.bInterfaceClass == kClassVendorSpecific) return true;
    }
  }
  return false;
}

// A growable NULL-terminated array of device pointers, released with
// everything it holds unless handed over.
class device_array {
 public:
  ~device_array() {
    if (items_) zelvo_free_device_list(items_, 1);
  }
  bool init() {
    items_ = static_cast<zelvo_device **>(std::calloc(1, sizeof(zelvo_device *)));
    return items_ != nullptr;
  }
  // Takes over the reference that `dev` carries; on failure the caller keeps it.
  bool push(zelvo_device *dev) {
    auto *grown = static_cast<zelvo_device **>(std::realloc(items_, (count_ + 2) * sizeof(zelvo_device *)));
    if (!grown) return false;
    items_ = grown;
    items_[count_++] = dev;
    items_[count_] = nullptr;
    return true;
  }
  size_t count() const { return count_; }
  zelvo_device **release() {
    zelvo_device **out = items_;
    items_ = nullptr;
    return out;
  }

 private:
  zelvo_device **items_ = nullptr;
  size_t count_ = 0;
};

char *copy_string_descriptor(libusb_device_handle *handle, uint8_t index) {
  unsigned char text[64];
  int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof(text));
  if (n <= 0) return nullptr;
  // libusb stops one byte short of the buffer, so n < 64 and text[n] is ours.
  if (n >= static_cast<int>(sizeof(text))) n = sizeof(text) - 1;
  char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, static_cast<size_t>(n));
  copy[n] = '\0';
  return copy;
}

bool matches(const zelvo_device_descriptor *desc, int vendor_id, int product_id, const char *serial) {
  if (vendor_id != 0 && vendor_id != desc->idVendor) return false;
  if (product_id != 0 && product_id != desc->idProduct) return false;
  if (serial && (!desc->serial_number || std::strcmp(desc->serial_number, serial) != 0)) return false;
  return true;
}

// The common walk of both lookups: calls `on_match` for every listed device
// that matches, in enumeration order, until it returns false. On a failed
// enumeration returns its error with nothing visited. A device whose summary
// can't be read is passed over, but running out of memory for the summary
// ends the lookup with NO_MEM rather than let it report no match.
template <typename OnMatch>
zelvo_error for_each_match(zelvo_context *ctx, int vendor_id, int product_id, const char *serial,
                           OnMatch on_match) {
  zelvo_device **list = nullptr;
  zelvo_error rc = zelvo_get_device_list(ctx, &list);
  if (rc != ZELVO_SUCCESS) return rc;
  zelvo_error result = ZELVO_SUCCESS;
  for (zelvo_device **it = list; *it; ++it) {
    zelvo_device_descriptor *desc = nullptr;
    const zelvo_error summary_rc = zelvo_get_device_descriptor(*it, &desc);
    if (summary_rc == ZELVO_ERROR_NO_MEM) {
      result = summary_rc;
      break;
    }
    if (summary_rc != ZELVO_SUCCESS) continue;
    const bool hit = matches(desc, vendor_id, product_id, serial);
    zelvo_free_device_descriptor(desc);
    if (!hit) continue;
    if (!on_match(*it, result)) break;
  }
  zelvo_free_device_list(list, 1);
  return result;
}

}  // namespace

namespace zelvo {

bool is_video_device(libusb_device *usb_device) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_config_descriptor(usb_device, 0, &config) != LIBUSB_SUCCESS) return false;
  libusb_device_descriptor dev_desc;
  const bool video =
      libusb_get_device_descriptor(usb_device, &dev_desc) == LIBUSB_SUCCESS && ::is_video_device(dev_desc, config);
  libusb_free_config_descriptor(config);
  return video;
}

zelvo_device *new_device_record(zelvo_context *ctx, libusb_device *usb_device) {
  auto *dev = calloc_record<zelvo_device>();
  if (!dev) return nullptr;
  dev->context = ctx;
  dev->usb_device = usb_device;
  zelvo_ref_device(dev);
  return dev;
}

}  // namespace zelvo

zelvo_error zelvo_get_device_list(zelvo_context *ctx, zelvo_device ***list_out) {
  if (!ctx || !list_out) return ZELVO_ERROR_INVALID_PARAM;
  // Such a context has nothing to list: its cameras come from zelvo_wrap.
  if (ctx->no_discovery) return ZELVO_ERROR_NOT_SUPPORTED;
  libusb_device **usb_list = nullptr;
  if (libusb_get_device_list(ctx->usb_context, &usb_list) < 0) return ZELVO_ERROR_IO;

  device_array result;
  zelvo_error rc = result.init() ? ZELVO_SUCCESS : ZELVO_ERROR_NO_MEM;
  for (libusb_device **it = usb_list; rc == ZELVO_SUCCESS && *it; ++it) {
    if (!zelvo::is_video_device(*it)) continue;
    zelvo_device *dev = zelvo::new_device_record(ctx, *it);
    if (!dev) {
      rc = ZELVO_ERROR_NO_MEM;
      break;
    }
    if (!result.push(dev)) {
      zelvo_unref_device(dev);
      rc = ZELVO_ERROR_NO_MEM;
    }
  }
  libusb_free_device_list(usb_list, 1);
  if (rc != ZELVO_SUCCESS) return rc;
  *list_out = result.release();
  return ZELVO_SUCCESS;
}

void zelvo_free_device_list(zelvo_device **list, uint8_t release_devices) {
  if (!list) return;
  if (release_devices)
    for (zelvo_device **it = list; *it; ++it) zelvo_unref_device(*it);
  std::free(list);
}

// Atomic counts: threads may share a device record (one enumerates, others
// open), and each handle takes and drops a reference of its own.
void zelvo_ref_device(zelvo_device *dev) {
  if (!dev) return;
  __atomic_add_fetch(&dev->ref_count, 1, __ATOMIC_RELAXED);
  libusb_ref_device(dev->usb_device);
}

void zelvo_unref_device(zelvo_device *dev) {
  if (!dev) return;
  libusb_unref_device(dev->usb_device);
  if (__atomic_sub_fetch(&dev->ref_count, 1, __ATOMIC_ACQ_REL) == 0) std::free(dev);
}

zelvo_device *zelvo_get_device(zelvo_device_handle *devh) {
  if (!devh) return nullptr;
  zelvo_ref_device(devh->device);
  return devh->device;
}

zelvo_error zelvo_find_device(zelvo_context *ctx, zelvo_device **dev_out, int vendor_id, int product_id,
                              const char *serial) {
  if (!ctx || !dev_out) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_device *found = nullptr;
  zelvo_error rc = for_each_match(ctx, vendor_id, product_id, serial, [&](zelvo_device *dev, zelvo_error &) {
    zelvo_ref_device(dev);
    found = dev;
    return false;
  });
  if (rc != ZELVO_SUCCESS) return rc;
  if (!found) return ZELVO_ERROR_NO_DEVICE;
  *dev_out = found;
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_find_devices(zelvo_context *ctx, zelvo_device ***devs_out, int vendor_id, int product_id,
                               const char *serial) {
  if (!ctx || !devs_out) return ZELVO_ERROR_INVALID_PARAM;
  device_array found;
  if (!found.init()) return ZELVO_ERROR_NO_MEM;
  zelvo_error rc =
      for_each_match(ctx, vendor_id, product_id, serial, [&](zelvo_device *dev, zelvo_error &result) {
        zelvo_ref_device(dev);
        if (found.push(dev)) return true;
        zelvo_unref_device(dev);
        result = ZELVO_ERROR_NO_MEM;
        return false;
      });
  if (rc != ZELVO_SUCCESS) return rc;
  if (found.count() == 0) return ZELVO_ERROR_NO_DEVICE;
  *devs_out = found.release();
  return ZELVO_SUCCESS;
}

uint8_t zelvo_get_bus_number(zelvo_device *dev) { return dev ? libusb_get_bus_number(dev->usb_device) : 0; }

uint8_t zelvo_get_device_address(zelvo_device *dev) { return dev ? libusb_get_device_address(dev->usb_device) : 0; }

zelvo_error zelvo_get_device_descriptor(zelvo_device *dev, zelvo_device_descriptor **desc_out) {
  if (!dev || !desc_out) return ZELVO_ERROR_INVALID_PARAM;
  libusb_device_descriptor usb_desc;
  int rc = libusb_get_device_descriptor(dev->usb_device, &usb_desc);
  if (rc != LIBUSB_SUCCESS) return static_cast<zelvo_error>(rc);

  auto *desc = zelvo::calloc_record<zelvo_device_descriptor>();
  if (!desc) return ZELVO_ERROR_NO_MEM;
  desc->idVendor = usb_desc.idVendor;
  desc->idProduct = usb_desc.idProduct;

  // A handle of its own, also when the device is open through zelvo_open;
  // a device that can't be opened just has no strings. A wrapped device has
  // no node to open again: its strings come through the handle it came with.
  libusb_device_handle *usb_handle = dev->wrapped_handle;
  const bool own_handle = !usb_handle && libusb_open(dev->usb_device, &usb_handle) == LIBUSB_SUCCESS;
  if (usb_handle) {
    desc->serial_number = copy_string_descriptor(usb_handle, usb_desc.iSerialNumber);
    desc->manufacturer_name = copy_string_descriptor(usb_handle, usb_desc.iManufacturer);
    desc->product_name = copy_string_descriptor(usb_handle, usb_desc.iProduct);
  }
  if (own_handle) libusb_close(usb_handle);
  *desc_out = desc;
  return ZELVO_SUCCESS;
}

void zelvo_free_device_descriptor(zelvo_device_descriptor *desc) {
  if (!desc) return;
  std::free(const_cast<char *>(desc->serial_number));
  std::free(const_cast<char *>(desc->manufacturer_name));
  std::free(const_cast<char *>(desc->product_name));
  std::free(desc);
}
