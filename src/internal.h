// Records that stay opaque to applications, and the functions shared between
// the library's sources.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "clock.h"
#include "counters.h"
#include "deadlines.h"
#include "libzelvo/libzelvo.h"
#include "lock.h"

struct zelvo_context {
  // Guards open_handles and the start and stop of the event thread, so that
  // threads may open and close devices of one context at the same time.
  // Never held while a callback of the application runs. Its place in the
  // lock order is written in lock.h.
  zelvo::mutex lock;
  libusb_context *usb_context;
  uint8_t owns_usb_context;
  zelvo_device_handle *open_handles GUARDED_BY(lock);
  pthread_t event_thread GUARDED_BY(lock);
  int32_t stop_event_thread;
  // Set while event_thread has been created and not yet joined, so that a
  // close never joins a thread that was not started. Written under `lock`,
  // read atomically.
  uint8_t event_thread_running;
  // Created with ZELVO_INIT_NO_DEVICE_DISCOVERY: cameras come only through zelvo_wrap.
  uint8_t no_discovery;
  // The application's hot-plug callback and libusb's registration of it. The
  // lock (recursive: a callback on the application's own event thread may set
  // the callback again) is held while the callback runs, so that once a new
  // callback is set the old one is neither running nor called again.
  zelvo::mutex hotplug_lock;
  zelvo_hotplug_callback *hotplug_callback GUARDED_BY(hotplug_lock);
  void *hotplug_user_ptr GUARDED_BY(hotplug_lock);
  int hotplug_handle;
  // Whether libusb holds the registration; read by closes, which keep the
  // event thread while it is set.
  uint8_t hotplug_registered GUARDED_BY(lock);
  // Work that the event thread does once a moment has passed (deadlines.h).
  zelvo::deadline_list deadlines;
};

struct zelvo_device {
  zelvo_context *context;
  int32_t ref_count;
  libusb_device *usb_device;
  // The handle a device made by zelvo_wrap came with, while it is open: such a
  // device has no node libusb could open again, so its strings are read here.
  libusb_device_handle *wrapped_handle;
};

struct zelvo_device_handle {
  // Guards open_streams and the claim masks. Held only for list changes and
  // claims, never across a request or a wait that needs the event thread,
  // since a status callback on that thread may take it. Its place in the
  // lock order is written in lock.h.
  zelvo::mutex lock;
  zelvo_device *device;
  zelvo_device_handle *prev, *next;
  libusb_device_handle *usb_handle;
  zelvo_device_info *description;
  libusb_transfer *status_transfer;
  uint8_t status_buffer[32];
  zelvo_status_callback *status_callback;
  void *status_user_data;
  zelvo_button_callback *button_callback;
  void *button_user_data;
  zelvo_stream_handle *open_streams GUARDED_BY(lock);
  uint8_t isight_quirk;
  uint32_t claimed_interfaces GUARDED_BY(lock);
  // Claims of interfaces 32..255, which the mask above has no bit for:
  // bit (n - 32) % 32 of word (n - 32) / 32.
  uint32_t claimed_interfaces_high[7] GUARDED_BY(lock);
  // 1 from a successful submit of status_transfer until a completion that is
  // not resubmitted has been delivered; written on the event-handling thread.
  int32_t status_in_flight;
  // Set by close before it cancels, so a completion racing the cancel is not
  // resubmitted.
  int32_t status_closing;
  // ZELVO_QUIRK_* bits and the forced bcdUVC from the quirk table, set at open.
  uint32_t quirks;
  uint16_t forced_uvc;
  // Time limit of synchronous requests (ms, never 0); accessed atomically.
  uint32_t request_timeout_ms;
  // Status transfers that failed in a row (event-handling thread only).
  int32_t status_failures;
  // zelvo_set_explain_stalls, and the code read after the latest stall (-1:
  // none); both accessed atomically.
  uint8_t explain_stalls;
  int32_t last_request_error;
  // Interfaces with a running stream, bit n % 32 of word n / 32: set and
  // cleared by the stream's starting and stopping threads, read (by a still
  // trigger) from any; accessed atomically.
  uint32_t streaming_interfaces[8];
};

namespace zelvo {

// The bits of an enumeration value a C caller passed, which may be any int:
// read without loading the enumeration type, whose out-of-range values C++
// does not allow. Compare the result with the enumerators.
template <typename E>
inline int32_t enum_bits(const E &value) {
  static_assert(sizeof(E) == sizeof(int32_t), "the interface's enumerations are 32 bits wide");
  int32_t bits;
  __builtin_memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The status interrupt transfer of a handle (status.cpp): submit marks it in
// flight; stop cancels it and returns once it is no longer in flight, handling
// events on the calling thread unless the library's event thread runs.
int submit_status_transfer(zelvo_device_handle *devh);
void stop_status_transfer(zelvo_device_handle *devh);
// Whether a status transfer that ended with this status is submitted again.
bool status_transfer_resubmits(int transfer_status);

// Whether the calling thread runs inside the library's asynchronous
// machinery: the event thread, a stream's callback thread, or a status or
// button callback on whatever thread handles libusb events. Such a thread
// can't wait for transfers or join a stream's thread (it may be the thread
// that has to finish them), so stops there are deferred and closes refused.
bool in_callback();
// Brackets the loop of the event thread or of a callback thread, and a
// status or button callback of the application.
class callback_scope {
 public:
  callback_scope();
  ~callback_scope();
  callback_scope(const callback_scope &) = delete;
  callback_scope &operator=(const callback_scope &) = delete;
};
// Brackets the loop of a context's event thread (see on_event_thread).
class event_thread_scope {
 public:
  explicit event_thread_scope(const zelvo_context *ctx);
  ~event_thread_scope();
  event_thread_scope(const event_thread_scope &) = delete;
  event_thread_scope &operator=(const event_thread_scope &) = delete;

 private:
  callback_scope in_callback_;
  const zelvo_context *previous_;
};

}  // namespace zelvo

namespace zelvo {
// Failed transfers (errors, overflows) in a row that a stream submits again
// before it gives them up, and clears of a halted endpoint in a row.
constexpr uint32_t kRetryBudget = 2 * ZELVO_STREAM_TRANSFERS;
constexpr uint32_t kMaxStallClears = 5;
// Failed status transfers in a row that are submitted again.
constexpr int32_t kStatusRetryBudget = 32;

// The quirk table (quirks.cpp): the bits and the forced version for a device.
struct quirk_match {
  uint32_t quirks;
  uint16_t forced_uvc;
};
quirk_match find_quirks(uint16_t vid, uint16_t pid, uint16_t bcd_device);
// The bcdUVC that probe and commit follow: forced by a quirk, else the descriptors'.
uint16_t effective_uvc(const zelvo_device_handle *devh);
// A probe's dwMaxPayloadTransferSize after the sign-extension fix, if the handle has it.
uint32_t fixed_payload_size(const zelvo_device_handle *devh, uint32_t size);
}  // namespace zelvo

#include "stream_record.h"

namespace zelvo {

// Records that cross the interface are allocated zero-filled with the C
// allocator, since callers free them with free() semantics.
template <typename T>
inline T *calloc_record() {
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// The stop sequence of the event thread: raise the flag, close the USB handle
// (which wakes libusb's event loop) and join the thread when it runs. The
// caller holds ctx->lock (or, in a test, is the context's only user).
void close_usb_handle_stopping_events(zelvo_context *ctx, libusb_device_handle *usb_handle) REQUIRES(ctx->lock);
// Starts the event thread unless it runs.
void start_event_thread_locked(zelvo_context *ctx) REQUIRES(ctx->lock);
// Whether the context's event thread runs (an atomic read: no lock needed).
bool event_thread_running(const zelvo_context *ctx);
// Stops the event thread when nothing needs it any more (no open handle, no
// hot-plug callback), waking libusb's event loop itself.
void stop_unneeded_event_thread(zelvo_context *ctx);
// Whether the calling thread is the library's event thread of `ctx`.
bool on_event_thread(const zelvo_context *ctx);
// Whether a device's descriptors make it a video-class device.
bool is_video_device(libusb_device *usb_device);
// A new device record over `usb_device` holding one reference (null when out of memory).
zelvo_device *new_device_record(zelvo_context *ctx, libusb_device *usb_device);
// Deregisters the context's hot-plug callback, if any (hotplug.cpp).
void drop_hotplug_callback(zelvo_context *ctx);

// Whether the handle's device is still there (device.cpp; wrapped devices
// are asked, others looked up in libusb's list): an interface may only be
// claimed or released, and an alternate setting selected, on a device that
// is there.
bool device_still_attached(zelvo_device_handle *devh);
// Whether a stream of the handle runs on that interface, and the stream's
// own note of it when it starts or stops running.
bool interface_streaming(const zelvo_device_handle *devh, uint8_t interface_number);
void note_streaming(zelvo_device_handle *devh, uint8_t interface_number, bool running);

}  // namespace zelvo

// --- Stream negotiation (negotiation.cpp) ----------------------------------

// Wire sizes of the probe/commit block (longest form) and the still block.
#define ZELVO_STREAM_CTRL_MAX_BYTES 48
#define ZELVO_STILL_CTRL_BYTES 11

namespace zelvo {

// Length of the probe/commit block for a device's bcdUVC: 26, 34 or 48.
size_t stream_ctrl_length(uint16_t bcdUVC);
// Encode into a cleared buffer up to `length`.
void encode_stream_ctrl(const zelvo_stream_ctrl_block &ctrl, uint8_t buf[ZELVO_STREAM_CTRL_MAX_BYTES],
                        size_t length);
// Decode a read of `length` bytes; a 26-byte block takes the clock from the
// VideoControl header and keeps the four version fields, a block shorter than
// 48 bytes keeps the 1.5 fields. bInterfaceNumber is not touched.
void decode_stream_ctrl(zelvo_stream_ctrl_block &ctrl, const uint8_t buf[ZELVO_STREAM_CTRL_MAX_BYTES],
                        size_t length, uint32_t vc_clock_frequency);
void encode_still_ctrl(const zelvo_still_ctrl_block &still, uint8_t buf[ZELVO_STILL_CTRL_BYTES]);
void decode_still_ctrl(zelvo_still_ctrl_block &still, const uint8_t buf[ZELVO_STILL_CTRL_BYTES]);
// The interval of `frame` for a requested rate (0: any rate); false when the
// frame offers none.
bool choose_frame_interval(const zelvo_frame_desc &frame, int fps, uint32_t &interval);
// The block's UVC 1.5 fields for streaming `frame`: chosen from what a codec
// format and frame offer, all zero for other formats.
void choose_codec_fields(const zelvo_format_desc &format, const zelvo_frame_desc &frame,
                         zelvo_stream_ctrl_block &ctrl);

}  // namespace zelvo

extern "C" {
// The description's streaming interface with that bInterfaceNumber, or null.
zelvo_streaming_interface *_zelvo_find_streaming_interface(zelvo_device_handle *devh, int interface_number);
// A frame of one streaming interface by format and frame index (first match
// in list order; indexes above 255 find nothing), or null.
zelvo_frame_desc *_zelvo_find_frame_desc_in_interface(zelvo_streaming_interface *vs, uint16_t format_index,
                                                      uint16_t frame_index);
}

// Internal functions shared between sources (underscore names, not exported).
extern "C" {
// The completion of a stream's transfers (event thread).
void _zelvo_stream_callback(struct libusb_transfer *transfer);
// One payload through the stream's assembler, of unknown arrival time.
void _zelvo_process_payload(zelvo_stream_handle *strmh, const uint8_t *payload, size_t payload_len);
// The frame in progress goes to the completed-frame slot as it stands.
void _zelvo_swap_buffers(zelvo_stream_handle *strmh);
// The callback thread's loop.
void *_zelvo_user_caller(void *arg);
// Copies the completed frame into the delivered one.
zelvo_error _zelvo_populate_frame(zelvo_stream_handle *strmh) REQUIRES(strmh->lock);
// The assembly buffers, lock and condition of a new stream, and their release
// together with the delivered frame's buffers; on failure nothing stays.
zelvo_error _zelvo_stream_init_state(zelvo_stream_handle *strmh);
void _zelvo_stream_free_state(zelvo_stream_handle *strmh);
// Creates the callback thread of a stream; pthread_create unless a test
// replaces it to see how start copes with a refusal.
extern int (*_zelvo_create_thread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
zelvo_error _zelvo_mjpeg_decode(zelvo_frame *in, zelvo_frame *out);

// Frames: copy sequence, times, user reference, flags, capture time and PTS.
void _zelvo_copy_frame_stamps(const zelvo_frame *in, zelvo_frame *out);
// Size and label a conversion's output, which reads in_bytes of the
// input (INVALID_PARAM when the output is the input or a caller's buffer over
// it, or when the size overflows; NO_MEM when the buffer can't be had).
zelvo_error _zelvo_prepare_output(const zelvo_frame *in, size_t in_bytes, zelvo_frame *out,
                                  zelvo_frame_format format, size_t bytes_per_pixel);
// MJPEG: put the standard Huffman tables into all four slots of a
// decompressor whose header has been read.
struct jpeg_decompress_struct;
void _zelvo_insert_std_huff_tables(struct jpeg_decompress_struct *cinfo);
}

// Description building without a device (src/descriptors.cpp). The walks
// never touch `device`, so these take a configuration descriptor that the
// caller owns: tests and fuzzers build descriptions from bytes with them.
namespace zelvo {
// Allocation probe of the description: when `fail_after` is n >= 0, the
// n-th following allocation (from 0) fails; `live` counts the description's
// allocations not yet freed. Only tests set it.
struct description_alloc_probe {
  std::atomic<long> fail_after;
  std::atomic<long> live;
};
extern description_alloc_probe desc_alloc_probe;
}  // namespace zelvo

extern "C" {
// zelvo_scan_control without the device summary, the vendor exception
// decided by the caller: finds the VideoControl interface in
// description->config_descriptor and walks it.
zelvo_error _zelvo_scan_control_config(zelvo_device *device, zelvo_device_info *description, int vendor_exception);
// Builds a description over `config`, which stays the caller's: release the
// result with _zelvo_free_described_config, never zelvo_free_device_info.
zelvo_error _zelvo_describe_config(const libusb_config_descriptor *config, int vendor_exception,
                                   zelvo_device_info **result);
void _zelvo_free_described_config(zelvo_device_info *description);
}

// Controls (src/controls.cpp): the form of one control request and the table
// behind the typed controls, reachable for tests.
namespace zelvo {

// Which entity a control addresses: the camera terminal, the first processing
// unit, the first selector unit, the VideoControl interface itself (entity 0),
// or the first encoding unit.
enum class control_entity : uint8_t { CT, PU, SU, VC, EU };

struct control_field {
  uint8_t offset;  // in the data stage
  uint8_t width;   // bytes, little-endian on the wire
  bool is_signed;  // two's complement
};

constexpr size_t kMaxControlFields = 6;

struct control_def {
  const char *stem;  // zelvo_get_<stem> / zelvo_set_<stem>
  control_entity entity;
  uint8_t selector;
  uint8_t length;
  uint8_t field_count;
  control_field fields[kMaxControlFields];
};

// The typed controls, in table order, as constants for the compile-time
// checks and the descriptions built from them.
template <typename T>
constexpr control_field field_of(uint8_t offset) {
  static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "control fields are integers");
  return control_field{offset, uint8_t(sizeof(T)), std::is_signed<T>::value};
}
#define ZELVO_CONTROL_FIELD_DEF_(type, name, offset) field_of<type>(offset)
#define ZELVO_CONTROL_DEF_(entity, stem, selector, length, ...)                                   \
  control_def{#stem, control_entity::entity, selector, length, uint8_t(ZELVO_PP_NARG(__VA_ARGS__)), \
              {ZELVO_PP_MAP(ZELVO_CONTROL_FIELD_DEF_, __VA_ARGS__)}},
inline constexpr control_def kControlRows[] = {ZELVO_CONTROLS(ZELVO_CONTROL_DEF_)};
#undef ZELVO_CONTROL_DEF_
#undef ZELVO_CONTROL_FIELD_DEF_
inline constexpr size_t kControlRowCount = sizeof kControlRows / sizeof kControlRows[0];

// VC_VIDEO_POWER_MODE_CONTROL of the interface itself: one byte,
// bDevicePowerMode; typed, but outside the table.
inline constexpr control_def kPowerModeControl{"power_mode", control_entity::VC, 0x01, 1, 1, {field_of<uint8_t>(0)}};

// The same, reachable for tests.
const control_def *control_table(size_t *count);

enum class control_direction { read, write };

// The setup stage of one class-specific request to an interface (VideoControl
// or VideoStreaming) or to an entity of it.
struct control_setup {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};

control_setup make_control_setup(control_direction dir, uint8_t request, uint8_t entity_id, uint8_t selector,
                                 uint8_t interface_number, uint16_t length);
// Sends it, without time limit: the byte count moved, or libusb's code.
int class_request(zelvo_device_handle *devh, const control_setup &setup, void *data);

// Field values to and from a data stage of def.length bytes (values[i] for field i).
void control_decode(const control_def &def, const uint8_t *data, int64_t *values);
void control_encode(const control_def &def, const int64_t *values, uint8_t *data);

// The result of a typed transfer that moved `transferred` bytes (or failed).
zelvo_error control_result(int transferred, size_t length);

// The rows of the control table by name: id_<stem> is the row's index.
#define ZELVO_CONTROL_ID_(entity, stem, ...) id_##stem,
enum control_id : size_t { ZELVO_CONTROLS(ZELVO_CONTROL_ID_) };
#undef ZELVO_CONTROL_ID_

// Whether a format descriptor with `guid` satisfies a request for the format
// or family with these bits (any int: out-of-range values cover nothing).
uint8_t format_covers_guid(int32_t format, const uint8_t guid[16]);

// The bit of a control (by name) in its entity's bmControls; -1 when the
// entity has no bitmap, -2 for an unknown name (control_discovery.cpp).
int control_bitmap_bit(const char *name);

// What a camera has for a control entity: the bTerminalID / bUnitID to
// address (0 for the interface) and, where the entity has one, its bmControls.
struct control_entity_ref {
  uint8_t id;
  bool has_bitmap;
  uint64_t bmControls;
};

// The one mapping from control entity to description record; false when the
// camera has no such entity.
bool find_control_entity(zelvo_device_handle *devh, control_entity entity, control_entity_ref &ref);

// The typed request of a row: values are written only on ZELVO_SUCCESS; a
// camera without the entity gets nothing and gives ZELVO_ERROR_NOT_SUPPORTED.
zelvo_error control_read(zelvo_device_handle *devh, const control_def &def, const zelvo_req_code &req_code,
                         int64_t *values);
zelvo_error control_write(zelvo_device_handle *devh, const control_def &def, const int64_t *values);

}  // namespace zelvo
