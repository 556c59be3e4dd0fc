// Stream negotiation: the frame format table, frame descriptor lookup, the
// probe and commit exchange of VideoStreaming parameters, and still images.
#include <cstring>
#include <initializer_list>

#include "bytes.h"
#include "internal.h"
#include "list.h"

namespace {

// The 12 bytes that follow the four-character code in the standard's GUIDs.
#define ZELVO_GUID_TAIL 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71

const zelvo_frame_format any_children[] = {ZELVO_FRAME_FORMAT_UNCOMPRESSED, ZELVO_FRAME_FORMAT_COMPRESSED};
const zelvo_frame_format uncompressed_children[] = {ZELVO_FRAME_FORMAT_YUYV,   ZELVO_FRAME_FORMAT_UYVY,
                                                    ZELVO_FRAME_FORMAT_GRAY8,  ZELVO_FRAME_FORMAT_GRAY16,
                                                    ZELVO_FRAME_FORMAT_NV12,   ZELVO_FRAME_FORMAT_BGR};
const zelvo_frame_format compressed_children[] = {ZELVO_FRAME_FORMAT_MJPEG, ZELVO_FRAME_FORMAT_H264,
                                                  ZELVO_FRAME_FORMAT_VP8, ZELVO_FRAME_FORMAT_HEVC};

template <size_t N>
constexpr int32_t count_of(const zelvo_frame_format (&)[N]) {
  return int32_t(N);
}

// RGB has no row: it is produced by the conversions only, never by a device.
const zelvo_format_table_entry format_table[] = {
    {ZELVO_FRAME_FORMAT_ANY, {0}, count_of(any_children), any_children},
    {ZELVO_FRAME_FORMAT_UNCOMPRESSED, {0}, count_of(uncompressed_children), uncompressed_children},
    {ZELVO_FRAME_FORMAT_COMPRESSED, {0}, count_of(compressed_children), compressed_children},
    {ZELVO_FRAME_FORMAT_YUYV, {'Y', 'U', 'Y', '2', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_UYVY, {'U', 'Y', 'V', 'Y', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_BGR,
     {0x7d, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70},
     0,
     nullptr},
    // What the MJPEG format parser stores, as that descriptor has no GUID.
    {ZELVO_FRAME_FORMAT_MJPEG, {'M', 'J', 'P', 'G'}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_H264, {'H', '2', '6', '4', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GRAY8, {'Y', '8', '0', '0', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GRAY16, {'Y', '1', '6', ' ', ZELVO_GUID_TAIL}, 0, nullptr},
    // The Bayer patterns belong to no family: only a request for the
    // pattern itself finds them.
    {ZELVO_FRAME_FORMAT_BY8, {'B', 'Y', '8', ' ', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_BA81, {'B', 'A', '8', '1', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GRBG, {'G', 'R', 'B', 'G', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GBRG, {'G', 'B', 'R', 'G', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_RGGB, {'R', 'G', 'G', 'B', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_BGGR, {'B', 'G', 'G', 'R', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_NV12, {'N', 'V', '1', '2', ZELVO_GUID_TAIL}, 0, nullptr},
    // Also what the VP8 format parser stores, as the H.264 one stores the H.264 GUID.
    {ZELVO_FRAME_FORMAT_VP8, {'V', 'P', '8', '0', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_HEVC, {'H', 'E', 'V', 'C', ZELVO_GUID_TAIL}, 0, nullptr},
};

#undef ZELVO_GUID_TAIL

bool same_guid(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

// VideoStreaming control selectors.
constexpr uint8_t VS_PROBE_CONTROL = 0x01;
constexpr uint8_t VS_COMMIT_CONTROL = 0x02;
constexpr uint8_t VS_STILL_PROBE_CONTROL = 0x03;
constexpr uint8_t VS_STILL_COMMIT_CONTROL = 0x04;
constexpr uint8_t VS_STILL_IMAGE_TRIGGER_CONTROL = 0x05;

constexpr uint8_t STILL_CAPTURE_METHOD_2 = 2;

// One class request to a VideoStreaming interface (it has no entities).
int vs_request(zelvo_device_handle *devh, zelvo_req_code req, uint8_t selector, uint8_t interface_number,
               uint8_t *data, uint16_t length) {
  const int32_t code = zelvo::enum_bits(req);
  const zelvo::control_direction dir =
      code == ZELVO_SET_CUR ? zelvo::control_direction::write : zelvo::control_direction::read;
  return zelvo::class_request(devh, zelvo::make_control_setup(dir, uint8_t(code), 0, selector, interface_number, length),
                              data);
}

// The streaming interface when it offers still image method 2, the only
// method negotiated and triggered here; else null.
zelvo_streaming_interface *still_method2_interface(zelvo_device_handle *devh, int interface_number) {
  zelvo_streaming_interface *vs = _zelvo_find_streaming_interface(devh, interface_number);
  return vs && vs->bStillCaptureMethod == STILL_CAPTURE_METHOD_2 ? vs : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure cores
// ---------------------------------------------------------------------------

namespace zelvo {

size_t stream_ctrl_length(uint16_t bcdUVC) {
  if (bcdUVC < 0x0110) return 26;
  if (bcdUVC < 0x0150) return 34;
  return 48;
}

void encode_stream_ctrl(const zelvo_stream_ctrl_block &ctrl, uint8_t buf[ZELVO_STREAM_CTRL_MAX_BYTES],
                        size_t length) {
  std::memset(buf, 0, ZELVO_STREAM_CTRL_MAX_BYTES);
  put_le16(buf + 0, ctrl.bmHint);
  buf[2] = ctrl.bFormatIndex;
  buf[3] = ctrl.bFrameIndex;
  put_le32(buf + 4, ctrl.dwFrameInterval);
  put_le16(buf + 8, ctrl.wKeyFrameRate);
  put_le16(buf + 10, ctrl.wPFrameRate);
  put_le16(buf + 12, ctrl.wCompQuality);
  put_le16(buf + 14, ctrl.wCompWindowSize);
  put_le16(buf + 16, ctrl.wDelay);
  put_le32(buf + 18, ctrl.dwMaxVideoFrameSize);
  put_le32(buf + 22, ctrl.dwMaxPayloadTransferSize);
  if (length >= 34) {
    put_le32(buf + 26, ctrl.dwClockFrequency);
    buf[30] = ctrl.bmFramingInfo;
    buf[31] = ctrl.bPreferedVersion;
    buf[32] = ctrl.bMinVersion;
    buf[33] = ctrl.bMaxVersion;
  }
  if (length >= 48) {
    buf[34] = ctrl.bUsage;
    buf[35] = ctrl.bBitDepthLuma;
    buf[36] = ctrl.bmSettings;
    buf[37] = ctrl.bMaxNumberOfRefFramesPlus1;
    put_le16(buf + 38, ctrl.bmRateControlModes);
    put_le_bits(buf + 40, ctrl.bmLayoutPerStream, 8);
  }
}

void decode_stream_ctrl(zelvo_stream_ctrl_block &ctrl, const uint8_t buf[ZELVO_STREAM_CTRL_MAX_BYTES], size_t length,
                        uint32_t vc_clock_frequency) {
  ctrl.bmHint = get_le16(buf + 0);
  ctrl.bFormatIndex = buf[2];
  ctrl.bFrameIndex = buf[3];
  ctrl.dwFrameInterval = get_le32(buf + 4);
  ctrl.wKeyFrameRate = get_le16(buf + 8);
  ctrl.wPFrameRate = get_le16(buf + 10);
  ctrl.wCompQuality = get_le16(buf + 12);
  ctrl.wCompWindowSize = get_le16(buf + 14);
  ctrl.wDelay = get_le16(buf + 16);
  ctrl.dwMaxVideoFrameSize = get_le32(buf + 18);
  ctrl.dwMaxPayloadTransferSize = get_le32(buf + 22);
  if (length >= 34) {
    ctrl.dwClockFrequency = get_le32(buf + 26);
    ctrl.bmFramingInfo = buf[30];
    ctrl.bPreferedVersion = buf[31];
    ctrl.bMinVersion = buf[32];
    ctrl.bMaxVersion = buf[33];
  } else {
    // The 1.0 block has no clock field; the VideoControl header states it.
    ctrl.dwClockFrequency = vc_clock_frequency;
  }
  if (length >= 48) {
    ctrl.bUsage = buf[34];
    ctrl.bBitDepthLuma = buf[35];
    ctrl.bmSettings = buf[36];
    ctrl.bMaxNumberOfRefFramesPlus1 = buf[37];
    ctrl.bmRateControlModes = get_le16(buf + 38);
    ctrl.bmLayoutPerStream = get_le_bits(buf + 40, 8);
  }
}

void encode_still_ctrl(const zelvo_still_ctrl_block &still, uint8_t buf[ZELVO_STILL_CTRL_BYTES]) {
  buf[0] = still.bFormatIndex;
  buf[1] = still.bFrameIndex;
  buf[2] = still.bCompressionIndex;
  put_le32(buf + 3, still.dwMaxVideoFrameSize);
  put_le32(buf + 7, still.dwMaxPayloadTransferSize);
}

void decode_still_ctrl(zelvo_still_ctrl_block &still, const uint8_t buf[ZELVO_STILL_CTRL_BYTES]) {
  still.bFormatIndex = buf[0];
  still.bFrameIndex = buf[1];
  still.bCompressionIndex = buf[2];
  still.dwMaxVideoFrameSize = get_le32(buf + 3);
  still.dwMaxPayloadTransferSize = get_le32(buf + 7);
}

namespace {

// Whether a continuous frame accepts interval i: inside [min, max] and on the
// step grid counted from min (a step of 0 admits min alone). An interval of 0
// is no interval, whatever a device's range says.
bool continuous_accepts(const zelvo_frame_desc &frame, uint32_t i) {
  if (i == 0 || i < frame.dwMinFrameInterval || i > frame.dwMaxFrameInterval) return false;
  uint32_t offset = i - frame.dwMinFrameInterval;
  if (offset == 0) return true;
  return frame.dwFrameIntervalStep != 0 && offset % frame.dwFrameIntervalStep == 0;
}

}  // namespace

bool choose_frame_interval(const zelvo_frame_desc &frame, int fps, uint32_t &interval) {
  if (fps < 0) return false;
  if (frame.discrete_intervals) {
    for (const uint32_t *p = frame.discrete_intervals; *p; ++p) {
      if (fps == 0 || int64_t(10000000u / *p) == fps) {
        interval = *p;
        return true;
      }
    }
    return false;
  }
  if (fps == 0) {
    // Any rate: the device's default when the range admits it, else the
    // fastest interval of the range.
    for (uint32_t candidate : {frame.dwDefaultFrameInterval, frame.dwMinFrameInterval}) {
      if (continuous_accepts(frame, candidate)) {
        interval = candidate;
        return true;
      }
    }
    return false;
  }
  uint32_t i = uint32_t(10000000 / fps);
  if (!continuous_accepts(frame, i)) return false;
  interval = i;
  return true;
}


void choose_codec_fields(const zelvo_format_desc &format, const zelvo_frame_desc &frame,
                         zelvo_stream_ctrl_block &ctrl) {
  bool codec = false;
  switch (format.bDescriptorSubtype) {
    case ZELVO_VS_FORMAT_H264:
    case ZELVO_VS_FORMAT_H264_SIMULCAST:
    case ZELVO_VS_FORMAT_VP8:
    case ZELVO_VS_FORMAT_VP8_SIMULCAST:
      codec = true;
      break;
    default:
      break;
  }
  const uint8_t max_ref_frames = ctrl.bMaxNumberOfRefFramesPlus1;
  ctrl.bUsage = 0;
  ctrl.bBitDepthLuma = 0;
  ctrl.bmSettings = 0;
  ctrl.bMaxNumberOfRefFramesPlus1 = 0;
  ctrl.bmRateControlModes = 0;
  ctrl.bmLayoutPerStream = 0;
  if (!codec) return;  // the block's 1.5 part belongs to codec formats only
  // The first usage the frame offers (real-time ones come first), the first
  // rate control mode the format offers (its bit n is mode n + 1 of the
  // stream's 4-bit field), one stream of one layer, 8-bit luma, and as many
  // reference frames as the device's maximum allows.
  for (unsigned bit = 0; bit < 32; ++bit)
    if (frame.bmSupportedUsages >> bit & 1) {
      ctrl.bUsage = uint8_t(bit + 1);
      break;
    }
  for (unsigned bit = 0; bit < 8; ++bit)
    if (format.bmSupportedRateControlModes >> bit & 1) {
      ctrl.bmRateControlModes = uint16_t(bit + 1);
      break;
    }
  ctrl.bBitDepthLuma = 8;
  ctrl.bMaxNumberOfRefFramesPlus1 = max_ref_frames;
}

}  // namespace zelvo

// ---------------------------------------------------------------------------
// Lookups shared with the streaming engine
// ---------------------------------------------------------------------------

extern "C" {

zelvo_streaming_interface *_zelvo_find_streaming_interface(zelvo_device_handle *devh, int interface_number) {
  if (!devh || !devh->description) return nullptr;
  for (auto *vs : zelvo::list_range(devh->description->streaming_interfaces))
    if (vs->bInterfaceNumber == interface_number) return vs;
  return nullptr;
}

zelvo_frame_desc *_zelvo_find_frame_desc_in_interface(zelvo_streaming_interface *vs, uint16_t format_index,
                                                      uint16_t frame_index) {
  if (!vs) return nullptr;
  for (auto *format : zelvo::list_range(vs->formats)) {
    if (format->bFormatIndex != format_index) continue;
    for (auto *frame : zelvo::list_range(format->frames))
      if (frame->bFrameIndex == frame_index) return frame;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Frame format table
// ---------------------------------------------------------------------------

}  // extern "C"

namespace {

// The table by a format's bits, which may be any int a C caller passed.
// Compared as unsigned, so out-of-range values of either sign find nothing.
const zelvo_format_table_entry *entry_of(int32_t format) {
  if (uint32_t(format) >= uint32_t(ZELVO_FRAME_FORMAT_COUNT)) return nullptr;
  for (const auto &entry : format_table)
    if (int32_t(entry.frame_format) == format) return &entry;
  return nullptr;
}

uint8_t covers_guid(int32_t format, const uint8_t guid[16]) {
  const zelvo_format_table_entry *entry = entry_of(format);
  if (!entry || !guid) return 0;
  // A family covers what its members cover, never its own all-zero GUID, so a
  // format descriptor without a known GUID is never negotiated.
  if (entry->child_count == 0) return same_guid(entry->guid, guid);
  for (int32_t k = 0; k < entry->child_count; ++k)
    if (covers_guid(int32_t(entry->children[k]), guid)) return 1;
  return 0;
}

}  // namespace

extern "C" {

ZELVO_API const zelvo_format_table_entry *_get_format_entry(zelvo_frame_format format) {
  return entry_of(zelvo::enum_bits(format));
}

ZELVO_API uint8_t _format_covers_guid(zelvo_frame_format format, const uint8_t guid[16]) {
  return covers_guid(zelvo::enum_bits(format), guid);
}

ZELVO_API zelvo_frame_format _format_from_guid(const uint8_t guid[16]) {
  if (!guid) return ZELVO_FRAME_FORMAT_ANY;
  for (uint32_t value = 0; value < ZELVO_FRAME_FORMAT_COUNT; ++value) {
    const zelvo_format_table_entry *entry = entry_of(int32_t(value));
    if (entry && entry->child_count == 0 && same_guid(entry->guid, guid)) return entry->frame_format;
  }
  return ZELVO_FRAME_FORMAT_ANY;
}

ZELVO_API zelvo_frame_format zelvo_get_frame_format(const zelvo_format_desc *format_desc) {
  return format_desc ? _format_from_guid(format_desc->guidFormat) : ZELVO_FRAME_FORMAT_ANY;
}

ZELVO_API uint8_t zelvo_frame_format_matches(zelvo_frame_format format, const zelvo_format_desc *format_desc) {
  return format_desc ? covers_guid(zelvo::enum_bits(format), format_desc->guidFormat) : 0;
}

ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc(zelvo_device_handle *handle, uint16_t format_index,
                                                  uint16_t frame_index) {
  if (!handle || !handle->description) return nullptr;
  for (auto *vs : zelvo::list_range(handle->description->streaming_interfaces))
    if (auto *frame = _zelvo_find_frame_desc_in_interface(vs, format_index, frame_index)) return frame;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Probe and commit
// ---------------------------------------------------------------------------

ZELVO_API zelvo_error zelvo_query_stream_ctrl(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                              uint8_t probe, zelvo_req_code req) {
  if (!devh || !devh->description || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  const zelvo_control_interface &vc = devh->description->control_interface;
  size_t length = zelvo::stream_ctrl_length(zelvo::effective_uvc(devh));
  uint8_t buf[ZELVO_STREAM_CTRL_MAX_BYTES] = {0};
  const bool set = zelvo::enum_bits(req) == ZELVO_SET_CUR;
  if (set) zelvo::encode_stream_ctrl(*ctrl, buf, length);

  int ret = vs_request(devh, req, probe ? VS_PROBE_CONTROL : VS_COMMIT_CONTROL, ctrl->bInterfaceNumber, buf,
                       uint16_t(length));
  if (ret < 0) return zelvo_error(ret);
  if (ret == 0 || set) return ZELVO_SUCCESS;

  zelvo::decode_stream_ctrl(*ctrl, buf, length, vc.dwClockFrequency);
  ctrl->dwMaxPayloadTransferSize = zelvo::fixed_payload_size(devh, ctrl->dwMaxPayloadTransferSize);
  if (ctrl->dwMaxVideoFrameSize == 0) {
    // The indexes are those of the block's own interface: another interface
    // may number a different frame the same way.
    zelvo_streaming_interface *vs = _zelvo_find_streaming_interface(devh, ctrl->bInterfaceNumber);
    if (zelvo_frame_desc *frame = _zelvo_find_frame_desc_in_interface(vs, ctrl->bFormatIndex, ctrl->bFrameIndex))
      ctrl->dwMaxVideoFrameSize = frame->dwMaxVideoFrameBufferSize;
  }
  return ZELVO_SUCCESS;
}

ZELVO_API zelvo_error zelvo_probe_stream_ctrl(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl) {
  if (!devh || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_error set = zelvo_query_stream_ctrl(devh, ctrl, 1, ZELVO_SET_CUR);
  // Read back whatever the write did, so the block shows the device's state.
  zelvo_error get = zelvo_query_stream_ctrl(devh, ctrl, 1, ZELVO_GET_CUR);
  return set != ZELVO_SUCCESS ? set : get;
}

ZELVO_API zelvo_error zelvo_get_stream_ctrl_format_size(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                        zelvo_frame_format format, int width, int height,
                                                        int fps) {
  if (!devh || !devh->description || !ctrl) return ZELVO_ERROR_INVALID_PARAM;
  const int32_t wanted = zelvo::enum_bits(format);
  for (auto *vs : zelvo::list_range(devh->description->streaming_interfaces)) {
    for (auto *fmt : zelvo::list_range(vs->formats)) {
      if (!covers_guid(wanted, fmt->guidFormat)) continue;
      for (auto *frame : zelvo::list_range(fmt->frames)) {
        if (frame->wWidth != width || frame->wHeight != height) continue;

        // Built on a copy: a size whose rate does not fit, or a probe that
        // fails, must not leave a usable-looking block behind.
        zelvo_stream_ctrl_block candidate = *ctrl;
        // The claim and the device's maxima are best effort: a device that
        // refuses them may still accept the probe.
        candidate.bInterfaceNumber = vs->bInterfaceNumber;
        (void)zelvo_claim_if(devh, vs->bInterfaceNumber);
        (void)zelvo_query_stream_ctrl(devh, &candidate, 1, ZELVO_GET_MAX);

        uint32_t interval = 0;
        if (!zelvo::choose_frame_interval(*frame, fps, interval)) continue;
        candidate.bmHint = 0x0001;  // keep dwFrameInterval fixed
        candidate.bFormatIndex = fmt->bFormatIndex;
        candidate.bFrameIndex = frame->bFrameIndex;
        candidate.dwFrameInterval = interval;
        zelvo::choose_codec_fields(*fmt, *frame, candidate);
        const zelvo_error result = zelvo_probe_stream_ctrl(devh, &candidate);
        if (result == ZELVO_SUCCESS) *ctrl = candidate;
        return result;
      }
    }
  }
  return ZELVO_ERROR_INVALID_MODE;
}

// ---------------------------------------------------------------------------
// Still images
// ---------------------------------------------------------------------------

ZELVO_API zelvo_error zelvo_query_still_ctrl(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl,
                                             uint8_t probe, zelvo_req_code req) {
  if (!devh || !still_ctrl) return ZELVO_ERROR_INVALID_PARAM;
  uint8_t buf[ZELVO_STILL_CTRL_BYTES] = {0};
  const bool set = zelvo::enum_bits(req) == ZELVO_SET_CUR;
  if (set) zelvo::encode_still_ctrl(*still_ctrl, buf);

  int ret = vs_request(devh, req, probe ? VS_STILL_PROBE_CONTROL : VS_STILL_COMMIT_CONTROL,
                       still_ctrl->bInterfaceNumber, buf, ZELVO_STILL_CTRL_BYTES);
  if (ret < 0) return zelvo_error(ret);
  if (ret > 0 && !set) zelvo::decode_still_ctrl(*still_ctrl, buf);
  return ZELVO_SUCCESS;
}

ZELVO_API zelvo_error zelvo_probe_still_ctrl(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl) {
  if (!devh || !still_ctrl) return ZELVO_ERROR_INVALID_PARAM;
  // The caller's block changes only when the commit went through as well.
  zelvo_still_ctrl_block probed = *still_ctrl;
  zelvo_error ret = zelvo_query_still_ctrl(devh, &probed, 1, ZELVO_SET_CUR);
  if (ret != ZELVO_SUCCESS) return ret;
  ret = zelvo_query_still_ctrl(devh, &probed, 1, ZELVO_GET_CUR);
  if (ret != ZELVO_SUCCESS) return ret;
  ret = zelvo_query_still_ctrl(devh, &probed, 0, ZELVO_SET_CUR);
  if (ret == ZELVO_SUCCESS) *still_ctrl = probed;
  return ret;
}

ZELVO_API zelvo_error zelvo_get_still_ctrl_format_size(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                       zelvo_still_ctrl_block *still_ctrl, int width,
                                                       int height) {
  if (!devh || !ctrl || !still_ctrl) return ZELVO_ERROR_INVALID_PARAM;
  zelvo_streaming_interface *vs = still_method2_interface(devh, ctrl->bInterfaceNumber);
  if (!vs) return ZELVO_ERROR_NOT_SUPPORTED;

  for (auto *fmt : zelvo::list_range(vs->formats)) {
    if (fmt->bFormatIndex != ctrl->bFormatIndex) continue;
    zelvo_still_ctrl_block candidate = *still_ctrl;  // written back only on success
    candidate.bInterfaceNumber = ctrl->bInterfaceNumber;
    (void)zelvo_query_still_ctrl(devh, &candidate, 1, ZELVO_GET_MAX);  // best effort, as for video
    for (auto *still : zelvo::list_range(fmt->still_frames)) {
      for (auto *size : zelvo::list_range(still->image_sizes)) {
        if (size->wWidth != width || size->wHeight != height) continue;
        candidate.bFormatIndex = fmt->bFormatIndex;
        candidate.bFrameIndex = size->size_index;
        candidate.bCompressionIndex = 0;
        const zelvo_error result = zelvo_probe_still_ctrl(devh, &candidate);
        if (result == ZELVO_SUCCESS) *still_ctrl = candidate;
        return result;
      }
    }
  }
  return ZELVO_ERROR_INVALID_MODE;
}

ZELVO_API zelvo_error zelvo_trigger_still(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl) {
  if (!devh || !still_ctrl) return ZELVO_ERROR_INVALID_PARAM;
  if (!zelvo::interface_streaming(devh, still_ctrl->bInterfaceNumber)) return ZELVO_ERROR_NOT_SUPPORTED;

  if (!still_method2_interface(devh, still_ctrl->bInterfaceNumber)) return ZELVO_ERROR_NOT_SUPPORTED;

  uint8_t transmit = 0x01;  // transmit one still image
  int ret = vs_request(devh, ZELVO_SET_CUR, VS_STILL_IMAGE_TRIGGER_CONTROL, still_ctrl->bInterfaceNumber, &transmit, 1);
  return ret == 1 ? ZELVO_SUCCESS : zelvo_error(ret);
}

}  // extern "C"
