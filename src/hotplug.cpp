// Hot-plug: the application learns when video-class devices arrive and leave,
// through libusb's hot-plug support, on the library's event thread.
#include "internal.h"

namespace {

// libusb's callback: a device record for the application's callback, alive
// for the call (the application takes a reference to keep it).
int LIBUSB_CALL on_usb_hotplug(libusb_context *, libusb_device *usb_device, libusb_hotplug_event event,
                               void *user) {
  auto *ctx = static_cast<zelvo_context *>(user);
  if (!zelvo::is_video_device(usb_device)) return 0;
  zelvo::scoped_lock hold(ctx->hotplug_lock);
  if (ctx->hotplug_callback) {
    zelvo_device *dev = zelvo::new_device_record(ctx, usb_device);
    // Out of memory: this event is lost, later ones are not.
    if (dev) {
      zelvo::callback_scope in_callback;
      ctx->hotplug_callback(
          ctx, dev, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? ZELVO_HOTPLUG_ARRIVED : ZELVO_HOTPLUG_LEFT,
          ctx->hotplug_user_ptr);
      zelvo_unref_device(dev);
    }
  }
  return 0;  // stay registered
}

}  // namespace

namespace zelvo {

void drop_hotplug_callback(zelvo_context *ctx) {
  // Under the lock, so a callback in progress finishes first and none follows.
  // libusb is not called under it: libusb may hold its own lock while it calls
  // us.
  {
    scoped_lock guard(ctx->hotplug_lock);
    ctx->hotplug_callback = nullptr;
    ctx->hotplug_user_ptr = nullptr;
  }
  // The flag is read under the context's lock by closes on other threads,
  // which keep the event thread while it is set.
  {
    scoped_lock guard(ctx->lock);
    if (!ctx->hotplug_registered) return;
  }
  libusb_hotplug_deregister_callback(ctx->usb_context, ctx->hotplug_handle);
  scoped_lock guard(ctx->lock);
  ctx->hotplug_registered = 0;
}

}  // namespace zelvo

zelvo_error zelvo_set_hotplug_callback(zelvo_context *ctx, zelvo_hotplug_callback *cb, void *user_ptr,
                                       uint32_t flags) {
  if (!ctx || (flags & ~ZELVO_HOTPLUG_ENUMERATE)) return ZELVO_ERROR_INVALID_PARAM;
  if (ctx->no_discovery || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return ZELVO_ERROR_NOT_SUPPORTED;
  // Changing the registration may stop the event thread, which cannot join itself.
  if (zelvo::on_event_thread(ctx)) return ZELVO_ERROR_BUSY;

  zelvo::drop_hotplug_callback(ctx);
  if (!cb) {
    zelvo::stop_unneeded_event_thread(ctx);
    return ZELVO_SUCCESS;
  }
  {
    zelvo::scoped_lock guard(ctx->hotplug_lock);
    ctx->hotplug_callback = cb;
    ctx->hotplug_user_ptr = user_ptr;
  }
  const int usb_flags = (flags & ZELVO_HOTPLUG_ENUMERATE) ? LIBUSB_HOTPLUG_ENUMERATE : 0;
  const int rc = libusb_hotplug_register_callback(
      ctx->usb_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, usb_flags,
      LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_usb_hotplug, ctx,
      &ctx->hotplug_handle);
  if (rc != LIBUSB_SUCCESS) {
    zelvo::drop_hotplug_callback(ctx);
    zelvo::stop_unneeded_event_thread(ctx);
    return static_cast<zelvo_error>(rc);
  }
  {
    zelvo::scoped_lock guard(ctx->lock);
    ctx->hotplug_registered = 1;
  }
  // Events are handled by the library's thread unless the application handles
  // them on its own libusb context.
  if (ctx->owns_usb_context && !zelvo::event_thread_running(ctx)) {
    zelvo_start_handler_thread(ctx);
    if (!zelvo::event_thread_running(ctx)) {
      zelvo::drop_hotplug_callback(ctx);
      return ZELVO_ERROR_NO_MEM;
    }
  }
  return ZELVO_SUCCESS;
}
