// Opening and closing devices and interface claims.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "list.h"

namespace {

constexpr uint16_t kAppleVendor = 0x05AC;
constexpr uint16_t kISightProduct = 0x8501;

// The claim bit of an interface: the 32-bit mask for 0..31, the extra words
// for 32..255. No bit (null word) for numbers an interface can't have.
struct claim_bit {
  uint32_t *word;
  uint32_t mask;
};

claim_bit claim_bit_of(zelvo_device_handle *devh, int n) REQUIRES(devh->lock) {
  if (n < 0 || n > 255) return {nullptr, 0};
  if (n < 32) return {&devh->claimed_interfaces, uint32_t(1) << n};
  const int k = n - 32;
  return {&devh->claimed_interfaces_high[k / 32], uint32_t(1) << (k % 32)};
}

bool claimed(const claim_bit &bit) { return bit.word && (*bit.word & bit.mask); }

// Results of kernel-driver detach and attach that let the caller go on: done,
// no driver bound, or not possible on this platform.
bool kernel_driver_result_ok(int rc) {
  return rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NOT_SUPPORTED;
}

uint8_t control_interface_number(const zelvo_device_handle *devh) {
  return devh->description->control_interface.bInterfaceNumber;
}

// Releases whatever the handle still has claimed besides the control
// interface (a streaming interface claimed by negotiation without a stream,
// for instance), so that kernel drivers get every interface back.
void release_remaining_interfaces(zelvo_device_handle *devh) {
  const int control = control_interface_number(devh);
  for (int n = 0; n <= 255; ++n)
    if (n != control) zelvo_release_if(devh, n);  // nothing happens for one not claimed
}

// Undoes a failed open from step 4 on. The status transfer is stopped first
// when it was submitted, since it must not be freed while in flight.
zelvo_error fail_open(zelvo_device_handle *devh, zelvo_error err) {
  zelvo::stop_status_transfer(devh);
  if (devh->description) zelvo_release_if(devh, control_interface_number(devh));
  libusb_close(devh->usb_handle);
  zelvo_unref_device(devh->device);
  zelvo_free_devh(devh);
  return err;
}

uint8_t is_isight(libusb_device *usb_device) {
  libusb_device_descriptor dd;
  if (libusb_get_device_descriptor(usb_device, &dd) != LIBUSB_SUCCESS) return 0;
  return dd.idVendor == kAppleVendor && dd.idProduct == kISightProduct;
}

// The open of a device whose libusb handle exists (made by libusb_open or by
// libusb_wrap_sys_device); the handle is closed again on failure.
zelvo_error open_usb_handle(zelvo_device *dev, libusb_device_handle *usb_handle, zelvo_device_handle **devh_out) {
  int rc;
  zelvo_ref_device(dev);
  auto *devh = zelvo::calloc_record<zelvo_device_handle>();
  if (devh && !devh->lock.init()) {
    std::free(devh);
    devh = nullptr;
  }
  if (!devh) {
    libusb_close(usb_handle);
    zelvo_unref_device(dev);
    return ZELVO_ERROR_NO_MEM;
  }
  devh->device = dev;
  devh->usb_handle = usb_handle;

  zelvo_error err = zelvo_get_device_info(dev, &devh->description);
  if (err != ZELVO_SUCCESS) {
    devh->description = nullptr;
    return fail_open(devh, err);
  }
  err = zelvo_claim_if(devh, control_interface_number(devh));
  if (err != ZELVO_SUCCESS) return fail_open(devh, err);

  devh->isight_quirk = is_isight(dev->usb_device);
  devh->request_timeout_ms = ZELVO_REQUEST_TIMEOUT_MS;
  devh->last_request_error = -1;
  libusb_device_descriptor dd{};
  if (libusb_get_device_descriptor(dev->usb_device, &dd) == LIBUSB_SUCCESS) {
    const zelvo::quirk_match m = zelvo::find_quirks(dd.idVendor, dd.idProduct, dd.bcdDevice);
    devh->quirks = m.quirks;
    devh->forced_uvc = m.forced_uvc;
  } else {
    devh->quirks = zelvo::find_quirks(0, 0, 0).quirks;
  }

  const uint8_t status_endpoint = devh->description->control_interface.bEndpointAddress;
  if (status_endpoint != 0) {
    libusb_transfer *transfer = libusb_alloc_transfer(0);
    if (!transfer) return fail_open(devh, ZELVO_ERROR_NO_MEM);
    libusb_fill_interrupt_transfer(transfer, usb_handle, status_endpoint, devh->status_buffer,
                                   sizeof devh->status_buffer, _zelvo_status_callback, devh, 0);
    devh->status_transfer = transfer;
    rc = zelvo::submit_status_transfer(devh);
    if (rc != LIBUSB_SUCCESS) {
      std::fputs("zelvo: device has a status interrupt endpoint, but unable to read from it\n", stderr);
      return fail_open(devh, static_cast<zelvo_error>(rc));
    }
  }

  zelvo_context *ctx = dev->context;
  bool linked;
  {
    // The thread runs exactly while the list holds a handle: started here
    // (unless the application's call of the exported starter has it running
    // already) and stopped by the close that empties the list, both under
    // the lock, so that opens and closes on other threads see it as it is.
    zelvo::scoped_lock guard(ctx->lock);
    if (ctx->owns_usb_context) zelvo::start_event_thread_locked(ctx);
    linked = !ctx->owns_usb_context || ctx->event_thread_running;
    if (linked) zelvo::list_append(ctx->open_handles, devh);
  }
  // Without the thread nothing asynchronous would ever complete; refuse the
  // open rather than hand out a handle that never delivers an event.
  if (!linked) return fail_open(devh, ZELVO_ERROR_NO_MEM);
  *devh_out = devh;
  return ZELVO_SUCCESS;
}

}  // namespace

// Whether libusb still lists the handle's device. libusb 1.0.26 leaves the
// handle's lock unbalanced when libusb_set_interface_alt_setting meets a
// device that is gone, and libusb_close then aborts; so no claim, release or
// choice of a setting goes to libusb for a device that has vanished (the
// interfaces' claims went with it).
bool zelvo::device_still_attached(zelvo_device_handle *devh) {
  // A wrapped device is in no list: ask the device itself.
  if (devh->device->wrapped_handle) {
    int configuration;
    return libusb_get_configuration(devh->usb_handle, &configuration) != LIBUSB_ERROR_NO_DEVICE;
  }
  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(devh->device->context->usb_context, &list);
  if (n < 0) return true;  // unknown: assume it is there, as before
  bool found = false;
  for (ssize_t i = 0; i < n && !found; ++i) found = list[i] == devh->device->usb_device;
  libusb_free_device_list(list, 1);
  return found;
}

bool zelvo::interface_streaming(const zelvo_device_handle *devh, uint8_t interface_number) {
  const uint32_t word = __atomic_load_n(&devh->streaming_interfaces[interface_number / 32], __ATOMIC_ACQUIRE);
  return (word >> (interface_number % 32)) & 1;
}

void zelvo::note_streaming(zelvo_device_handle *devh, uint8_t interface_number, bool running) {
  uint32_t *word = &devh->streaming_interfaces[interface_number / 32];
  const uint32_t bit = uint32_t(1) << (interface_number % 32);
  if (running)
    __atomic_fetch_or(word, bit, __ATOMIC_RELEASE);
  else
    __atomic_fetch_and(word, ~bit, __ATOMIC_RELEASE);
}

zelvo_error zelvo_open(zelvo_device *dev, zelvo_device_handle **devh_out) {
  if (!dev || !devh_out) return ZELVO_ERROR_INVALID_PARAM;
  libusb_device_handle *usb_handle = nullptr;
  int rc = libusb_open(dev->usb_device, &usb_handle);
  if (rc != LIBUSB_SUCCESS) return static_cast<zelvo_error>(rc);
  return open_usb_handle(dev, usb_handle, devh_out);
}

zelvo_error zelvo_wrap(zelvo_context *ctx, intptr_t sys_dev, zelvo_device_handle **devh_out) {
  if (!ctx || !devh_out) return ZELVO_ERROR_INVALID_PARAM;
  libusb_device_handle *usb_handle = nullptr;
  int rc = libusb_wrap_sys_device(ctx->usb_context, sys_dev, &usb_handle);
  if (rc != LIBUSB_SUCCESS) return static_cast<zelvo_error>(rc);
  libusb_device *usb_device = libusb_get_device(usb_handle);
  if (!zelvo::is_video_device(usb_device)) {
    libusb_close(usb_handle);
    return ZELVO_ERROR_INVALID_DEVICE;
  }
  zelvo_device *dev = zelvo::new_device_record(ctx, usb_device);
  if (!dev) {
    libusb_close(usb_handle);
    return ZELVO_ERROR_NO_MEM;
  }
  dev->wrapped_handle = usb_handle;
  const zelvo_error err = open_usb_handle(dev, usb_handle, devh_out);
  // The open handle holds its own reference; the record goes with the last one.
  zelvo_unref_device(dev);
  return err;
}

void zelvo_close(zelvo_device_handle *devh) {
  if (!devh) return;
  // A callback runs on a thread that close would have to wait for (the event
  // thread, or the callback thread of one of the handle's streams): refused.
  if (zelvo::in_callback()) {
    errno = EDEADLK;
    return;
  }
  zelvo_context *ctx = devh->device->context;

  zelvo_stop_streaming(devh);
  zelvo::stop_status_transfer(devh);
  zelvo_release_if(devh, control_interface_number(devh));
  release_remaining_interfaces(devh);

  // The handle it came with goes now; the device record may outlive it.
  devh->device->wrapped_handle = nullptr;
  bool closed = false;
  {
    zelvo::scoped_lock guard(ctx->lock);
    zelvo::list_unlink(ctx->open_handles, devh);
    // The last handle gone, and no hot-plug callback: the thread stops,
    // before an open on another thread can find it running and rely on it.
    if (ctx->owns_usb_context && !ctx->open_handles && !ctx->hotplug_registered) {
      zelvo::close_usb_handle_stopping_events(ctx, devh->usb_handle);
      closed = true;
    }
  }
  if (!closed) libusb_close(devh->usb_handle);
  zelvo_unref_device(devh->device);
  zelvo_free_devh(devh);
}

void zelvo_free_devh(zelvo_device_handle *devh) {
  if (!devh) return;
  if (devh->description) zelvo_free_device_info(devh->description);
  if (devh->status_transfer) libusb_free_transfer(devh->status_transfer);
  devh->lock.destroy();
  std::free(devh);
}

zelvo_error zelvo_claim_if(zelvo_device_handle *devh, int interface_number) {
  if (!devh) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock guard(devh->lock);
  const claim_bit bit = claim_bit_of(devh, interface_number);
  if (!bit.word) return ZELVO_ERROR_INVALID_PARAM;
  if (claimed(bit)) return ZELVO_SUCCESS;
  if (!zelvo::device_still_attached(devh)) return ZELVO_ERROR_NO_DEVICE;

  const int detached = libusb_detach_kernel_driver(devh->usb_handle, interface_number);
  if (!kernel_driver_result_ok(detached)) return static_cast<zelvo_error>(detached);
  const int rc = libusb_claim_interface(devh->usb_handle, interface_number);
  if (rc != LIBUSB_SUCCESS) {
    // Nothing is claimed, so no release will give the driver back: do it now.
    if (detached == LIBUSB_SUCCESS) libusb_attach_kernel_driver(devh->usb_handle, interface_number);
    return static_cast<zelvo_error>(rc);
  }
  *bit.word |= bit.mask;
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_release_if(zelvo_device_handle *devh, int interface_number) {
  if (!devh) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock guard(devh->lock);
  const claim_bit bit = claim_bit_of(devh, interface_number);
  if (!claimed(bit)) return ZELVO_SUCCESS;

  // The claim stays noted, as when libusb answers NO_DEVICE to the release.
  if (!zelvo::device_still_attached(devh)) return ZELVO_ERROR_NO_DEVICE;
  // Back to zero bandwidth for a streaming interface; harmless otherwise.
  libusb_set_interface_alt_setting(devh->usb_handle, interface_number, 0);
  int rc = libusb_release_interface(devh->usb_handle, interface_number);
  if (rc != LIBUSB_SUCCESS) return static_cast<zelvo_error>(rc);
  *bit.word &= ~bit.mask;

  rc = libusb_attach_kernel_driver(devh->usb_handle, interface_number);
  return kernel_driver_result_ok(rc) ? ZELVO_SUCCESS : static_cast<zelvo_error>(rc);
}

int zelvo_already_open(zelvo_context *ctx, struct libusb_device *usb_dev) {
  if (!ctx || !usb_dev) return 0;
  zelvo::scoped_lock guard(ctx->lock);
  for (auto *devh : zelvo::list_range<zelvo_device_handle>(ctx->open_handles))
    if (devh->device->usb_device == usb_dev) return 1;
  return 0;
}

int zelvo_num_devices(zelvo_context *ctx) {
  if (!ctx) return 0;
  zelvo::scoped_lock guard(ctx->lock);
  int count = 0;
  for (auto *devh : zelvo::list_range<zelvo_device_handle>(ctx->open_handles)) {
    (void)devh;
    ++count;
  }
  return count;
}

libusb_device_handle *zelvo_get_libusb_handle(zelvo_device_handle *devh) { return devh ? devh->usb_handle : nullptr; }
