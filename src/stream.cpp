// Stream handles: open, commit, start, the two-half stop and close. The
// transfers live in transfers.cpp, the assembly in assembler.cpp, delivery
// in delivery.cpp; this file runs them in order.
//
// A stop has two halves: the first clears `running` and cancels the
// transfers, the second waits until every transfer is back and joins the
// callback thread. On a thread that the second half would wait for (the
// callback thread, the event thread), only the first runs; the stream is
// left with stop_pending and the next stop, start, commit or close on an
// ordinary thread runs the second.
#include <cerrno>
#include <cstring>

#include "capture_time.h"
#include "delivery.h"
#include "internal.h"
#include "lending.h"
#include "list.h"
#include "transfers.h"

int (*_zelvo_create_thread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = pthread_create;

namespace {

using zelvo::is_running;

// `running` is written by the application's thread and read on the event and
// callback threads without the lock, so it is accessed atomically; the
// device handle keeps a note of it for still triggers.
void set_running(zelvo_stream_handle *strmh, bool on) {
  __atomic_store_n(&strmh->running, uint8_t(on ? 1 : 0), __ATOMIC_RELEASE);
  zelvo::note_streaming(strmh->device_handle, strmh->streaming_interface->bInterfaceNumber, on);
}

// The assembler's settings that follow the stream's format and the device's
// quirks.
void configure_assembly(zelvo_stream_handle *strmh) {
  zelvo::frame_assembler &a = strmh->assembly;
  const zelvo_device_handle *devh = strmh->device_handle;
  a.mjpeg = strmh->stream_format == ZELVO_FRAME_FORMAT_MJPEG;
  a.isight = devh && devh->isight_quirk;
  a.soi_starts_frame = devh && (devh->quirks & ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME);
}

// What a new run starts from: numbering from 1, nothing gathered, and no
// completed frame of an earlier run that delivery could take for a new one.
void reset_run_state(zelvo_stream_handle *strmh) {
  strmh->assembly.restart();
  zelvo::reset_recovery(strmh);
  zelvo::reset_counters(strmh->counters);
  const uint32_t frequency = zelvo::stream_clock_frequency(strmh->device_handle, strmh->committed_ctrl);
  zelvo::scoped_lock guard(strmh->lock);
  zelvo::capture_restart(strmh->capture, strmh->ready.capture, frequency);
  strmh->end.reported = 0;
  strmh->ready.flags = 0;
  strmh->ready.sequence = 0;
  strmh->ready.bytes = 0;
  strmh->ready.meta_bytes = 0;
  strmh->delivered.polled_sequence = 0;
  strmh->slots.lost_error = ZELVO_SUCCESS;
}

zelvo_error fail_start(zelvo_stream_handle *strmh, zelvo_error err) {
  set_running(strmh, false);
  return err;
}

bool stop_pending(zelvo_stream_handle *strmh) {
  zelvo::scoped_lock guard(strmh->lock);
  return strmh->end.stop_pending != 0;
}

// The first half of a stop: clears `running`, cancels every transfer and
// wakes the delivery side. Waits for nothing, so any thread may run it. True
// when this call stopped a running stream.
bool begin_stop(zelvo_stream_handle *strmh) {
  zelvo::scoped_lock guard(strmh->lock);
  if (!is_running(strmh)) return false;
  // Under the lock: the callback thread looks at the flag under it before
  // every delivery, so none begins after this.
  set_running(strmh, false);
  strmh->end.stop_pending = 1;
  zelvo::cancel_transfers(strmh);
  pthread_cond_broadcast(&strmh->frame_cond);
  return true;
}

// Ends the callback thread of a run that had one (`running` is clear).
void join_callback_thread(zelvo_stream_handle *strmh) {
  if (!__atomic_load_n(&strmh->caller.callback, __ATOMIC_ACQUIRE)) return;
  pthread_join(strmh->caller.thread, nullptr);
  __atomic_store_n(&strmh->caller.callback, nullptr, __ATOMIC_RELEASE);
}

// The second half: waits until every transfer is back and joins the callback
// thread. Only on a thread that neither is one of those nor must run for
// them to finish.
void finish_stop(zelvo_stream_handle *strmh) {
  {
    zelvo::scoped_lock guard(strmh->lock);
    // Also until a stream-end callback that runs has returned.
    while (!zelvo::transfers_gone(strmh) || strmh->end.notifying) strmh->lock.wait(strmh->frame_cond);
    pthread_cond_broadcast(&strmh->frame_cond);
  }
  join_callback_thread(strmh);
  // Frames still waiting for a decoder are not delivered any more.
  zelvo::stop_decoding(strmh);
  // A stopped stream holds no bandwidth that another camera could use.
  zelvo::release_bandwidth(strmh);
  zelvo::scoped_lock guard(strmh->lock);
  strmh->end.stop_pending = 0;
}

// Before a call that needs an idle stream: runs the second half of a stop
// that a callback began. False when this thread can't (it is a callback's).
bool settle(zelvo_stream_handle *strmh) {
  if (!stop_pending(strmh)) return true;
  if (zelvo::in_callback()) return false;
  finish_stop(strmh);
  return true;
}

zelvo_stream_handle *stream_on_interface_locked(zelvo_device_handle *devh, uint8_t interface_number)
    REQUIRES(devh->lock) {
  for (auto *open : zelvo::list_range<zelvo_stream_handle>(devh->open_streams))
    if (open->streaming_interface && open->streaming_interface->bInterfaceNumber == interface_number) return open;
  return nullptr;
}

// Stops (to the end) and releases a stream that is no longer in its device
// handle's list, so that no other thread reaches it while it goes.
void close_unlinked(zelvo_stream_handle *strmh) {
  if (is_running(strmh) || stop_pending(strmh)) zelvo_stream_stop(strmh);
  zelvo_release_if(strmh->device_handle, strmh->streaming_interface->bInterfaceNumber);
  _zelvo_stream_free_state(strmh);
  std::free(strmh);
}

void unlink_and_close(zelvo_stream_handle *strmh) {
  zelvo_device_handle *devh = strmh->device_handle;
  {
    zelvo::scoped_lock guard(devh->lock);
    zelvo::list_unlink(devh->open_streams, strmh);
  }
  close_unlinked(strmh);
}

// The configuration's interface entry for an interface number. Normally the
// entry at that position; devices that number their interfaces with gaps are
// searched, and a number beyond the array finds nothing.
const libusb_interface *find_usb_interface(const libusb_config_descriptor *config, uint8_t number) {
  if (!config) return nullptr;
  auto matches = [number](const libusb_interface &entry) {
    return entry.num_altsetting > 0 && entry.altsetting[0].bInterfaceNumber == number;
  };
  if (number < config->bNumInterfaces && matches(config->interface[number])) return &config->interface[number];
  for (int i = 0; i < config->bNumInterfaces; ++i)
    if (matches(config->interface[i])) return &config->interface[i];
  return nullptr;
}

// The committed frame's format and, for an uncompressed one, its full size;
// false when the stream can't carry the committed frame.
zelvo_error settle_format(zelvo_stream_handle *strmh) {
  const zelvo_stream_ctrl_block &ctrl = strmh->committed_ctrl;
  const zelvo_frame_desc *desc = zelvo_find_frame_desc_stream(strmh, ctrl.bFormatIndex, ctrl.bFrameIndex);
  if (!desc || !desc->format) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_frame_format format = _format_from_guid(desc->format->guidFormat);
  if (format <= ZELVO_FRAME_FORMAT_ANY || format >= ZELVO_FRAME_FORMAT_COUNT) {
    strmh->stream_format = ZELVO_FRAME_FORMAT_ANY;
    return ZELVO_ERROR_NOT_SUPPORTED;
  }
  strmh->stream_format = format;
  // An uncompressed frame has one size: fewer bytes mean a damaged frame.
  size_t expected = 0;
  if (desc->bDescriptorSubtype == ZELVO_VS_FRAME_UNCOMPRESSED && desc->format->bBitsPerPixel)
    expected = size_t(desc->wWidth) * desc->wHeight * desc->format->bBitsPerPixel / 8;
  strmh->assembly.expected_bytes = expected;
  configure_assembly(strmh);
  return ZELVO_SUCCESS;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Payloads fed by hand                                                      */
/* ------------------------------------------------------------------------ */

extern "C" void _zelvo_process_payload(zelvo_stream_handle *strmh, const uint8_t *payload, size_t payload_len) {
  // A caller that drives the engine by hand may have changed the format or
  // the device's quirks since the start.
  configure_assembly(strmh);
  strmh->assembly.process(payload, payload_len, zelvo::payload_arrival{});
}

/* ------------------------------------------------------------------------ */
/* Damaged frames and the end of a stream                                    */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_set_drop_flagged(zelvo_stream_handle *strmh, uint8_t drop) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  __atomic_store_n(&strmh->assembly.drop_flagged, uint8_t(drop ? 1 : 0), __ATOMIC_RELAXED);
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_set_end_callback(zelvo_stream_handle *strmh,
                                                               zelvo_stream_end_callback *cb, void *user_ptr) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock guard(strmh->lock);
  strmh->end.callback = cb;
  strmh->end.user_data = user_ptr;
  return ZELVO_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Stop                                                                      */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_stop(zelvo_stream_handle *strmh) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  const bool began = begin_stop(strmh);
  // From a callback the rest would wait for the calling thread itself (the
  // callback thread's join, or the completions that the event thread runs):
  // it is left to the next stop, start, commit or close on another thread.
  if (zelvo::in_callback()) return began ? ZELVO_SUCCESS : ZELVO_ERROR_INVALID_PARAM;
  // A stop that a callback began is finished here, and counts as this stop.
  if (!began && !stop_pending(strmh)) return ZELVO_ERROR_INVALID_PARAM;
  finish_stop(strmh);
  return ZELVO_SUCCESS;
}

/* ------------------------------------------------------------------------ */
/* Start                                                                     */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_start(zelvo_stream_handle *strmh, zelvo_frame_callback *cb,
                                                    void *user_ptr, uint8_t flags) {
  (void)flags;  // isochronous or bulk follows from the interface
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  if (is_running(strmh)) return ZELVO_ERROR_BUSY;
  if (!settle(strmh)) return ZELVO_ERROR_BUSY;
  set_running(strmh, true);
  reset_run_state(strmh);

  zelvo_error err = settle_format(strmh);
  if (err == ZELVO_SUCCESS) err = zelvo::prepare_pool(strmh);
  if (err == ZELVO_SUCCESS) err = zelvo::start_decoding(strmh);
  if (err != ZELVO_SUCCESS) return fail_start(strmh, err);
  zelvo_device_handle *devh = strmh->device_handle;
  const libusb_interface *entry = find_usb_interface(devh->description ? devh->description->config_descriptor : nullptr,
                                                     strmh->streaming_interface->bInterfaceNumber);
  if (!entry) {
    zelvo::stop_decoding(strmh);
    return fail_start(strmh, ZELVO_ERROR_INVALID_PARAM);
  }

  __atomic_store_n(&strmh->caller.callback, cb, __ATOMIC_RELEASE);
  strmh->caller.arg = user_ptr;
  if (cb && _zelvo_create_thread(&strmh->caller.thread, nullptr, _zelvo_user_caller, strmh) != 0) {
    // Without the thread nobody would deliver: refuse the start, and leave no
    // callback set, so that no stop tries to join a thread that never ran.
    __atomic_store_n(&strmh->caller.callback, nullptr, __ATOMIC_RELEASE);
    strmh->caller.arg = nullptr;
    zelvo::stop_decoding(strmh);
    return fail_start(strmh, ZELVO_ERROR_NO_MEM);
  }

  err = zelvo::start_transfers(strmh, *entry);
  if (err == ZELVO_SUCCESS) return ZELVO_SUCCESS;
  set_running(strmh, false);
  {
    zelvo::scoped_lock guard(strmh->lock);
    pthread_cond_broadcast(&strmh->frame_cond);
  }
  join_callback_thread(strmh);
  zelvo::stop_decoding(strmh);
  return err;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_start_iso(zelvo_stream_handle *strmh, zelvo_frame_callback *cb,
                                                        void *user_ptr) {
  return zelvo_stream_start(strmh, cb, user_ptr, 0);
}

/* ------------------------------------------------------------------------ */
/* Open, commit, close                                                       */
/* ------------------------------------------------------------------------ */

extern "C" ZELVO_API zelvo_error zelvo_stream_ctrl(zelvo_stream_handle *strmh, zelvo_stream_ctrl_block *ctrl) {
  if (!strmh || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  if (ctrl->bInterfaceNumber != strmh->streaming_interface->bInterfaceNumber) return ZELVO_ERROR_INVALID_PARAM;
  if (is_running(strmh)) return ZELVO_ERROR_BUSY;
  if (!settle(strmh)) return ZELVO_ERROR_BUSY;
  zelvo_error err = zelvo_query_stream_ctrl(strmh->device_handle, ctrl, 0, ZELVO_SET_CUR);
  if (err == ZELVO_SUCCESS) strmh->committed_ctrl = *ctrl;
  return err;
}

// The lock, the condition and the frame pool for the committed frame (a
// start allocates nothing more unless the frame or the pool size changed).
zelvo_error _zelvo_stream_init_state(zelvo_stream_handle *strmh) {
  bool have_lock = strmh->lock.init();
  bool have_cond = have_lock && pthread_cond_init(&strmh->frame_cond, nullptr) == 0;
  if (!have_cond) {
    if (have_lock) strmh->lock.destroy();
    return ZELVO_ERROR_NO_MEM;
  }
  strmh->assembly.attach(nullptr, 0, nullptr, 0, &strmh->counters, zelvo::completed_frame_sink(strmh));
  strmh->assembly.capture = zelvo::capture_hook_into(strmh->capture);
  if (zelvo::prepare_pool(strmh) != ZELVO_SUCCESS) {
    pthread_cond_destroy(&strmh->frame_cond);
    strmh->lock.destroy();
    return ZELVO_ERROR_NO_MEM;
  }
  zelvo::scoped_lock guard(strmh->lock);
  strmh->delivered.frame.owns_data = 1;
  return ZELVO_SUCCESS;
}

void _zelvo_stream_free_state(zelvo_stream_handle *strmh) {
  zelvo::close_lending(strmh);
  {
    zelvo::scoped_lock guard(strmh->lock);
    zelvo::capture_set_header_log(strmh->capture, strmh->ready.capture, strmh->delivered.capture, 0);
  }
  pthread_cond_destroy(&strmh->frame_cond);
  strmh->lock.destroy();
}

extern "C" ZELVO_API zelvo_error zelvo_stream_open_ctrl(zelvo_device_handle *devh, zelvo_stream_handle **strmh_out,
                                                        zelvo_stream_ctrl_block *ctrl) {
  if (!devh || !strmh_out || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  {
    zelvo::scoped_lock guard(devh->lock);
    if (stream_on_interface_locked(devh, ctrl->bInterfaceNumber)) return ZELVO_ERROR_BUSY;
  }
  zelvo_streaming_interface *vs = _zelvo_find_streaming_interface(devh, ctrl->bInterfaceNumber);
  if (!vs) return ZELVO_ERROR_INVALID_PARAM;

  auto *strmh = zelvo::calloc_record<zelvo_stream_handle>();
  if (!strmh) return ZELVO_ERROR_NO_MEM;
  strmh->streaming_interface = vs;
  strmh->device_handle = devh;

  zelvo_error err = zelvo_claim_if(devh, vs->bInterfaceNumber);
  if (err == ZELVO_SUCCESS) err = zelvo_stream_ctrl(strmh, ctrl);
  if (err != ZELVO_SUCCESS) {
    std::free(strmh);
    return err;
  }
  if (_zelvo_stream_init_state(strmh) != ZELVO_SUCCESS) {
    std::free(strmh);
    return ZELVO_ERROR_NO_MEM;
  }
  {
    // The list is not held across the requests above (a status callback on
    // the event thread may want it while they wait for that thread), so
    // another thread may have opened the interface meanwhile: it keeps it.
    zelvo::scoped_lock guard(devh->lock);
    if (!stream_on_interface_locked(devh, ctrl->bInterfaceNumber)) {
      zelvo::list_append(devh->open_streams, strmh);
      *strmh_out = strmh;
      return ZELVO_SUCCESS;
    }
  }
  _zelvo_stream_free_state(strmh);
  std::free(strmh);
  return ZELVO_ERROR_BUSY;
}

extern "C" ZELVO_API void zelvo_stream_close(zelvo_stream_handle *strmh) {
  if (!strmh) return;
  // The stream's buffers, lock and thread would go while a callback's
  // thread still uses them: refused, with nothing changed.
  if (zelvo::in_callback()) {
    errno = EDEADLK;
    return;
  }
  unlink_and_close(strmh);
}

extern "C" ZELVO_API zelvo_error zelvo_start_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                       zelvo_frame_callback *cb, void *user_ptr, uint8_t flags) {
  zelvo_stream_handle *strmh = nullptr;
  zelvo_error err = zelvo_stream_open_ctrl(devh, &strmh, ctrl);
  if (err != ZELVO_SUCCESS) return err;
  err = zelvo_stream_start(strmh, cb, user_ptr, flags);
  if (err != ZELVO_SUCCESS) {
    unlink_and_close(strmh);  // never started: nothing to wait for, also in a callback
    return err;
  }
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_start_iso_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                           zelvo_frame_callback *cb, void *user_ptr) {
  return zelvo_start_streaming(devh, ctrl, cb, user_ptr, 0);
}

extern "C" ZELVO_API void zelvo_stop_streaming(zelvo_device_handle *devh) {
  if (!devh) return;
  if (zelvo::in_callback()) {
    // A close would free what the callback's thread still uses: the streams
    // are stopped only, and closed by the next zelvo_stop_streaming or
    // zelvo_close on another thread.
    zelvo::scoped_lock guard(devh->lock);
    for (auto *strmh : zelvo::list_range<zelvo_stream_handle>(devh->open_streams)) begin_stop(strmh);
    return;
  }
  // Each stream leaves the list before it is closed, so a callback that
  // stops the handle's streams meanwhile never meets one being freed.
  for (;;) {
    zelvo_stream_handle *strmh;
    {
      zelvo::scoped_lock guard(devh->lock);
      strmh = devh->open_streams;
      if (!strmh) return;
      zelvo::list_unlink(devh->open_streams, strmh);
    }
    close_unlinked(strmh);
  }
}
