// Capture times in the streaming engine: the payload headers' PTS and source
// clock taken on the event thread through the assembler's hook, the
// estimator (clock.cpp) fed with them, and what a completed frame carries
// out: its capture time, its PTS, the estimator's state and, when asked for,
// the log of its payload headers.
#include "capture_time.h"

#include <cstring>

#include <libusb.h>

#include "bytes.h"
#include "internal.h"
#include "transfers.h"

namespace zelvo {

namespace {

zelvo_timespec to_timespec(int64_t ns) {
  zelvo_timespec t{};
  t.tv_sec = ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

void log_header(capture_fill &fill, const uint8_t *header, size_t h, const payload_arrival &at) {
  // A full log keeps the earliest headers of the frame and ignores later ones. Without a log the
  // buffer is null and nothing is recorded.
  if (!fill.headers || fill.header_count >= fill.header_log_max) return;
  zelvo_payload_header &rec = fill.headers[fill.header_count++];
  rec.completed_time = to_timespec(at.completed_ns);
  rec.packet_index = at.index;
  rec.packet_count = at.count;
  rec.service_interval_ns = uint32_t(at.service_interval_ns);
  // A longer header is cut to the record's size, and `length` states the bytes kept, not the
  // announced length. The rest of `bytes` is zeroed because the buffers are reused between frames.
  rec.length = uint8_t(h < ZELVO_PAYLOAD_HEADER_BYTES ? h : ZELVO_PAYLOAD_HEADER_BYTES);
  std::memset(rec.bytes, 0, sizeof rec.bytes);
  std::memcpy(rec.bytes, header, rec.length);
}

// Every parsed header: kept in the log; PTS and source clock taken unless it
// carries the error bit.
void take_header(void *context, const uint8_t *header, size_t h, const payload_arrival &at) {
  auto &fill = *static_cast<capture_fill *>(context);
  log_header(fill, header, h, at);
  const uint8_t flags = header[1];
  if (flags & payload_header::kError) return;
  size_t pos = 2;
  if (flags & payload_header::kPts) {
    if (h < 6) return;  // a header too short for the fields it announces says nothing
    // The first PTS of a frame stands until capture_complete() or frame_dropped() clears it. The
    // assembler ends the old frame on a FID change before it calls this hook, so a header that
    // opens a new frame gives its PTS to that new one.
    if (!fill.has_pts) {
      fill.pts = get_le32(header + 2);
      fill.has_pts = 1;
    }
    pos = 6;
  }
  // The source clock takes 6 bytes after the PTS, if there is one: both fields need h >= 12, the
  // clock alone h >= 8. A payload of unknown arrival (completion time 0) gives no sample, as there
  // is no host time to pair with the device's clock.
  if ((flags & payload_header::kScr) && h >= pos + 6 && at.completed_ns) {
    clock_sample sample{};
    sample.stc = get_le32(header + pos);
    // The USB frame number has 11 bits, so the value stays within 0..2047.
    sample.sof = uint16_t(get_le16(header + pos + 4) & 0x7FF);
    sample.host_ns = at.completed_ns;
    sample.before_ns = at.before_ns;
    fill.clock.add(sample);
  }
}

// Clears only what belongs to the lost frame. The clock samples its headers gave stay in the
// estimator, since they describe the device's clock and not the image.
void frame_dropped(void *context) {
  auto &fill = *static_cast<capture_fill *>(context);
  fill.has_pts = 0;
  fill.header_count = 0;
}

// Used both to switch logging off and to undo a partial allocation. The null pointers and zero
// counts make a repeated call harmless and stop log_header() from recording.
void free_logs(capture_fill &fill, capture_ready &ready, capture_delivered &out) {
  std::free(fill.headers);
  std::free(ready.headers);
  std::free(out.headers);
  fill.headers = ready.headers = out.headers = nullptr;
  fill.header_count = ready.header_count = out.header_count = 0;
  fill.header_log_max = 0;
}

// dwClockFrequency of the VideoControl header as the device wrote it. The
// description keeps it for UVC 1.0 only, but 1.1 devices state their clock
// there too.
uint32_t vc_header_clock(const zelvo_device_info &info) {
  const libusb_config_descriptor *config = info.config_descriptor;
  if (!config || !config->interface) return 0;
  const uint8_t number = info.control_interface.bInterfaceNumber;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface &entry = config->interface[i];
    if (entry.num_altsetting < 1 || !entry.altsetting) continue;
    const libusb_interface_descriptor &alt = entry.altsetting[0];
    // Matched by interface number rather than by array position; a match without a clock value
    // lets the search go on.
    if (alt.bInterfaceNumber != number) continue;
    const uint32_t found = vc_header_clock_in(alt.extra, alt.extra_length > 0 ? size_t(alt.extra_length) : 0);
    if (found) return found;
  }
  return 0;
}

}  // namespace

// Walks the descriptors by their length bytes and returns the field of the first header long
// enough to hold it, even if that is 0. The clock occupies bytes 7 to 10, hence the minimum of 11.
uint32_t vc_header_clock_in(const uint8_t *bytes, size_t length) {
  size_t at = 0;
  while (bytes && length - at >= 2) {
    const size_t len = bytes[at];
    // A length below 2 could stall the walk, and one beyond the remaining bytes would push `at`
    // past `length` and wrap the unsigned subtraction in the loop condition.
    if (len < 2 || len > length - at) return 0;
    // CS_INTERFACE, VC_HEADER, long enough for the clock field.
    if (bytes[at + 1] == 0x24 && len >= 11 && bytes[at + 2] == 0x01) return get_le32(bytes + at + 7);
    at += len;
  }
  return 0;
}

uint32_t stream_clock_frequency(const zelvo_device_handle *devh, const zelvo_stream_ctrl_block &committed) {
  const zelvo_device_info *info = devh ? devh->description : nullptr;
  if (!info) return 0;
  const zelvo_control_interface &vc = info->control_interface;
  // The raw descriptor is searched only when the parsed description holds no clock.
  const uint32_t header = vc.dwClockFrequency ? vc.dwClockFrequency : vc_header_clock(*info);
  return device_clock_frequency(vc.bcdUVC, header, committed.dwClockFrequency);
}

// The hook keeps the address of `fill`, which must therefore stay in place while the assembler
// uses it. Install it after frame_assembler::attach(), which resets the hook along with the other
// fields.
capture_hook capture_hook_into(capture_fill &fill) { return capture_hook{take_header, frame_dropped, &fill}; }

// The log buffers and their capacity survive a restart; only their contents are forgotten.
void capture_restart(capture_fill &fill, capture_ready &ready, uint32_t frequency) {
  fill.clock.reset(frequency);
  fill.has_pts = 0;
  fill.header_count = 0;
  ready.has_pts = ready.has_capture = 0;
  ready.clock = zelvo_clock_state{};
  ready.header_count = 0;
}

// Moves the finished frame's data from `fill` to `ready` and leaves `fill` empty for the next
// frame. Without a PTS, or when the estimator gives no time for it, the capture time is zero and
// has_capture is false.
void capture_complete(capture_fill &fill, capture_ready &ready, int64_t completed_ns) {
  ready.has_pts = fill.has_pts;
  ready.pts = fill.pts;
  int64_t capture = 0;
  ready.has_capture = fill.has_pts && fill.clock.capture_time(fill.pts, completed_ns, &capture);
  ready.capture_time = ready.has_capture ? to_timespec(capture) : zelvo_timespec{};
  clock_summary s = fill.clock.summary();
  ready.clock.frequency = s.frequency;
  ready.clock.drift_ppm = s.drift_ppm;
  ready.clock.samples_used = s.samples_used;
  ready.clock.valid = s.valid;
  // The log buffers are swapped rather than copied, which works because capture_set_header_log()
  // gives them equal sizes. The older records now in `fill` are hidden by its zero count.
  zelvo_payload_header *log = fill.headers;
  fill.headers = ready.headers;
  ready.headers = log;
  ready.header_count = fill.header_count;
  fill.has_pts = 0;
  fill.header_count = 0;
}

void capture_deliver(const capture_ready &ready, capture_delivered &out, zelvo_frame &frame) {
  // Only these two bits are cleared, so a reused frame loses its old timing marks but keeps its
  // other flags.
  frame.flags &= ~(ZELVO_FRAME_FLAG_CAPTURE_TIME | ZELVO_FRAME_FLAG_PTS);
  if (ready.has_pts) frame.flags |= ZELVO_FRAME_FLAG_PTS;
  if (ready.has_capture) frame.flags |= ZELVO_FRAME_FLAG_CAPTURE_TIME;
  frame.pts = ready.has_pts ? ready.pts : 0;
  frame.capture_time = ready.capture_time;
  out.header_count = 0;
  // Copied, not swapped, so `ready` stays intact. The count never exceeds header_log_max, the size
  // of both buffers.
  if (out.headers && ready.headers) {
    std::memcpy(out.headers, ready.headers, ready.header_count * sizeof(zelvo_payload_header));
    out.header_count = ready.header_count;
  }
}

// The old logs go first, so they are lost even when the new allocation fails. It is all three
// buffers or none: a single missing one would break the swap and the copy between them.
bool capture_set_header_log(capture_fill &fill, capture_ready &ready, capture_delivered &out, size_t max) {
  free_logs(fill, ready, out);
  if (max == 0) return true;
  size_t bytes = max * sizeof(zelvo_payload_header);
  fill.headers = static_cast<zelvo_payload_header *>(std::malloc(bytes));
  ready.headers = static_cast<zelvo_payload_header *>(std::malloc(bytes));
  out.headers = static_cast<zelvo_payload_header *>(std::malloc(bytes));
  if (!fill.headers || !ready.headers || !out.headers) {
    free_logs(fill, ready, out);
    return false;
  }
  fill.header_log_max = max;
  return true;
}

}  // namespace zelvo

extern "C" ZELVO_API zelvo_error zelvo_stream_get_clock_state(zelvo_stream_handle *strmh, zelvo_clock_state *state) {
  if (!strmh || !state) return ZELVO_ERROR_INVALID_PARAM;
  // The state is the one stored with the last completed frame, or the cleared one after a restart,
  // not the estimator's live state.
  zelvo::scoped_lock guard(strmh->lock);
  *state = strmh->ready.capture.clock;
  return ZELVO_SUCCESS;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_set_header_log(zelvo_stream_handle *strmh, size_t max_headers) {
  if (!strmh) return ZELVO_ERROR_INVALID_PARAM;
  // take_header() writes to these buffers without taking the lock itself, so they may be replaced
  // only while no stream runs.
  if (zelvo::is_running(strmh)) return ZELVO_ERROR_BUSY;
  if (max_headers > ZELVO_HEADER_LOG_MAX) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock guard(strmh->lock);
  return zelvo::capture_set_header_log(strmh->capture, strmh->ready.capture, strmh->delivered.capture, max_headers)
             ? ZELVO_SUCCESS
             : ZELVO_ERROR_NO_MEM;
}

extern "C" ZELVO_API zelvo_error zelvo_stream_get_header_log(zelvo_stream_handle *strmh,
                                                             const zelvo_payload_header **headers, size_t *count) {
  if (!strmh || !headers || !count) return ZELVO_ERROR_INVALID_PARAM;
  // The caller receives a pointer to the delivered log, not a copy. Its contents change with the
  // next capture_deliver() into it, and zelvo_stream_set_header_log() frees it. With logging off
  // the result is null and 0.
  zelvo::scoped_lock guard(strmh->lock);
  *headers = strmh->delivered.capture.headers;
  *count = strmh->delivered.capture.header_count;
  return ZELVO_SUCCESS;
}
