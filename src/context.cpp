// Library context, the USB event thread and error reporting.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace {

struct error_message {
  zelvo_error code;
  const char *text;
};

// -99 (ZELVO_ERROR_OTHER) deliberately has no row: it reads "Unknown error".
constexpr error_message kErrorMessages[] = {
    {ZELVO_SUCCESS, "Success"},
    {ZELVO_ERROR_IO, "I/O error"},
    {ZELVO_ERROR_INVALID_PARAM, "Invalid parameter"},
    {ZELVO_ERROR_ACCESS, "Access denied"},
    {ZELVO_ERROR_NO_DEVICE, "No such device"},
    {ZELVO_ERROR_NOT_FOUND, "Not found"},
    {ZELVO_ERROR_BUSY, "Busy"},
    {ZELVO_ERROR_TIMEOUT, "Timeout"},
    {ZELVO_ERROR_OVERFLOW, "Overflow"},
    {ZELVO_ERROR_PIPE, "Pipe"},
    {ZELVO_ERROR_INTERRUPTED, "Interrupted"},
    {ZELVO_ERROR_NO_MEM, "Out of memory"},
    {ZELVO_ERROR_NOT_SUPPORTED, "Not supported"},
    {ZELVO_ERROR_INVALID_DEVICE, "Invalid device"},
    {ZELVO_ERROR_INVALID_MODE, "Invalid mode"},
    {ZELVO_ERROR_CALLBACK_EXISTS, "Callback exists"},
    {ZELVO_ERROR_NO_BANDWIDTH, "Not enough USB bandwidth"},
};

void join_event_thread(zelvo_context *ctx) REQUIRES(ctx->lock) {
  if (!ctx->event_thread_running) return;
  pthread_join(ctx->event_thread, nullptr);
  __atomic_store_n(&ctx->event_thread_running, uint8_t(0), __ATOMIC_RELEASE);
}

// See zelvo::in_callback: counted over the loops of the library's own
// threads and around the application's status and button callbacks.
thread_local int tls_callback_depth = 0;
// The context whose event loop runs on this thread, if any.
thread_local const zelvo_context *tls_event_context = nullptr;

zelvo_device_handle *first_open_handle(zelvo_context *ctx) {
  zelvo::scoped_lock guard(ctx->lock);
  return ctx->open_handles;
}

// The context's three locks: all of them, or none (nothing left to destroy).
bool init_locks(zelvo_context *ctx) {
  if (!ctx->hotplug_lock.init_recursive()) return false;
  if (ctx->lock.init()) {
    if (ctx->deadlines.lock.init()) return true;
    ctx->lock.destroy();
  }
  ctx->hotplug_lock.destroy();
  return false;
}

void destroy_locks(zelvo_context *ctx) {
  ctx->deadlines.lock.destroy();
  ctx->lock.destroy();
  ctx->hotplug_lock.destroy();
}

}  // namespace

namespace zelvo {

bool in_callback() { return tls_callback_depth > 0; }
callback_scope::callback_scope() { ++tls_callback_depth; }
callback_scope::~callback_scope() { --tls_callback_depth; }
event_thread_scope::event_thread_scope(const zelvo_context *ctx) : previous_(tls_event_context) {
  tls_event_context = ctx;
}
event_thread_scope::~event_thread_scope() { tls_event_context = previous_; }

bool event_thread_running(const zelvo_context *ctx) {
  return __atomic_load_n(&ctx->event_thread_running, __ATOMIC_ACQUIRE) != 0;
}

void start_event_thread_locked(zelvo_context *ctx) REQUIRES(ctx->lock) {
  // A second thread would overwrite event_thread and never be joined.
  if (!ctx->owns_usb_context || ctx->event_thread_running) return;
  __atomic_store_n(&ctx->stop_event_thread, 0, __ATOMIC_RELEASE);
  const bool started = pthread_create(&ctx->event_thread, nullptr, _zelvo_handle_events, ctx) == 0;
  __atomic_store_n(&ctx->event_thread_running, uint8_t(started ? 1 : 0), __ATOMIC_RELEASE);
}

}  // namespace zelvo

zelvo_error zelvo_init(zelvo_context **ctx_out, struct libusb_context *external_usb_context) {
  return zelvo_init_with_flags(ctx_out, external_usb_context, 0);
}

zelvo_error zelvo_init_with_flags(zelvo_context **ctx_out, struct libusb_context *external_usb_context,
                                  uint32_t flags) {
  if (!ctx_out || (flags & ~ZELVO_INIT_NO_DEVICE_DISCOVERY)) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_context *ctx = zelvo::calloc_record<zelvo_context>();
  if (!ctx) return ZELVO_ERROR_NO_MEM;
  ctx->no_discovery = (flags & ZELVO_INIT_NO_DEVICE_DISCOVERY) != 0;
  if (!init_locks(ctx)) {
    std::free(ctx);
    return ZELVO_ERROR_NO_MEM;
  }

  if (external_usb_context) {
    ctx->usb_context = external_usb_context;
  } else {
    // libusb takes this option only before its context exists, and only as a
    // default for every context made afterwards.
    if (ctx->no_discovery) {
      const int rc = libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
      if (rc != LIBUSB_SUCCESS) {
        destroy_locks(ctx);
        std::free(ctx);
        return static_cast<zelvo_error>(rc);
      }
    }
    int rc = libusb_init(&ctx->usb_context);
    if (rc != LIBUSB_SUCCESS) {
      destroy_locks(ctx);
      std::free(ctx);
      return static_cast<zelvo_error>(rc);
    }
    ctx->owns_usb_context = 1;
  }
  *ctx_out = ctx;
  return ZELVO_SUCCESS;
}

void zelvo_exit(zelvo_context *ctx) {
  if (!ctx) return;
  // The context would end under the callback's own thread.
  if (zelvo::in_callback()) {
    errno = EDEADLK;
    return;
  }
  // zelvo_close unlinks the handle it closes, so closing the head until the
  // list is empty visits every handle in order of opening.
  while (zelvo_device_handle *devh = first_open_handle(ctx)) zelvo_close(devh);
  zelvo::drop_hotplug_callback(ctx);
  {
    // A thread that the exported starter began while nothing was open has
    // no last close to stop it; it must not be in libusb when the context ends.
    zelvo::scoped_lock guard(ctx->lock);
    if (ctx->event_thread_running) {
      __atomic_store_n(&ctx->stop_event_thread, 1, __ATOMIC_RELEASE);
      libusb_interrupt_event_handler(ctx->usb_context);
      join_event_thread(ctx);
    }
  }
  if (ctx->owns_usb_context) libusb_exit(ctx->usb_context);
  destroy_locks(ctx);
  std::free(ctx);
}

void zelvo_start_handler_thread(zelvo_context *ctx) {
  if (!ctx) return;
  zelvo::scoped_lock guard(ctx->lock);
  zelvo::start_event_thread_locked(ctx);
}

void *_zelvo_handle_events(void *arg) {
  auto *ctx = static_cast<zelvo_context *>(arg);
  if (!ctx) return nullptr;
  zelvo::event_thread_scope on_event_thread(ctx);
  // libusb's own longest wait for events when nothing is due before.
  const timeval longest{60, 0};
  while (!__atomic_load_n(&ctx->stop_event_thread, __ATOMIC_ACQUIRE)) {
    timeval wait = zelvo::wait_before_deadlines(ctx->deadlines, longest);
    libusb_handle_events_timeout_completed(ctx->usb_context, &wait, &ctx->stop_event_thread);
    zelvo::fire_due_deadlines(ctx->deadlines);
  }
  return nullptr;
}

const char *zelvo_strerror(zelvo_error err) {
  const int32_t code = zelvo::enum_bits(err);  // any int a caller passed
  for (const auto &row : kErrorMessages)
    if (int32_t(row.code) == code) return row.text;
  return "Unknown error";
}

const char *zelvo_version(void) { return ZELVO_VERSION_STRING; }

void zelvo_perror(zelvo_error err, const char *msg) {
  if (msg && *msg) std::fprintf(stderr, "%s: ", msg);
  std::fprintf(stderr, "%s (%d)\n", zelvo_strerror(err), static_cast<int>(zelvo::enum_bits(err)));
}

namespace zelvo {

void close_usb_handle_stopping_events(zelvo_context *ctx, libusb_device_handle *usb_handle) REQUIRES(ctx->lock) {
  __atomic_store_n(&ctx->stop_event_thread, 1, __ATOMIC_RELEASE);
  libusb_close(usb_handle);
  join_event_thread(ctx);
}

void stop_unneeded_event_thread(zelvo_context *ctx) {
  zelvo::scoped_lock guard(ctx->lock);
  if (!ctx->event_thread_running || ctx->open_handles || ctx->hotplug_registered) return;
  __atomic_store_n(&ctx->stop_event_thread, 1, __ATOMIC_RELEASE);
  libusb_interrupt_event_handler(ctx->usb_context);
  join_event_thread(ctx);
}

bool on_event_thread(const zelvo_context *ctx) { return tls_event_context == ctx; }

}  // namespace zelvo
