// What the fuzzers share: configuration descriptors put together by hand
// around fuzzed class-specific bytes, a handle that only carries a
// description, and sinks for the printers.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "internal.h"
#include "list.h"

namespace zelvo_fuzz {

using Bytes = std::vector<uint8_t>;

// Interface (alternate setting 0 only) of a hand-made configuration: its
// class-specific bytes, and optionally one endpoint with bytes of its own
// (where libusb files what follows an endpoint descriptor).
struct interface_spec {
  uint8_t cls = 0x0E, subclass = 0x02;
  Bytes extra;
  bool endpoint = false;
  uint8_t ep_address = 0x81, ep_attributes = 0x05;
  uint16_t ep_max_packet = 1024;
  Bytes ep_extra;
};

// A libusb configuration descriptor over its own copies of the bytes. Every
// byte range is a heap block of exactly its size, so a read one past its end
// is seen by AddressSanitizer.
class hand_config {
 public:
  explicit hand_config(const std::vector<interface_spec> &specs)
      : specs_(specs.begin(), specs.end()), alts_(specs.size()), endpoints_(specs.size()), ifaces_(specs.size()) {
    for (size_t i = 0; i < specs_.size(); ++i) {
      interface_spec &s = specs_[i];
      libusb_interface_descriptor &alt = alts_[i];
      alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
      alt.bDescriptorType = LIBUSB_DT_INTERFACE;
      alt.bInterfaceNumber = uint8_t(i);
      alt.bInterfaceClass = s.cls;
      alt.bInterfaceSubClass = s.subclass;
      alt.extra = s.extra.empty() ? nullptr : s.extra.data();
      alt.extra_length = int(s.extra.size());
      if (s.endpoint) {
        libusb_endpoint_descriptor &ep = endpoints_[i];
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = s.ep_address;
        ep.bmAttributes = s.ep_attributes;
        ep.wMaxPacketSize = s.ep_max_packet;
        ep.extra = s.ep_extra.empty() ? nullptr : s.ep_extra.data();
        ep.extra_length = int(s.ep_extra.size());
        alt.bNumEndpoints = 1;
        alt.endpoint = &ep;
      }
      ifaces_[i].altsetting = &alt;
      ifaces_[i].num_altsetting = 1;
    }
    config_.bLength = LIBUSB_DT_CONFIG_SIZE;
    config_.bDescriptorType = LIBUSB_DT_CONFIG;
    config_.bNumInterfaces = uint8_t(specs_.size());
    config_.bConfigurationValue = 1;
    config_.interface = ifaces_.data();
  }
  hand_config(const hand_config &) = delete;
  hand_config &operator=(const hand_config &) = delete;

  const libusb_config_descriptor *get() const { return &config_; }

 private:
  std::deque<interface_spec> specs_;  // stable addresses for the pointers above
  std::vector<libusb_interface_descriptor> alts_;
  std::vector<libusb_endpoint_descriptor> endpoints_;
  std::vector<libusb_interface> ifaces_;
  libusb_config_descriptor config_{};
};

// Well-formed class-specific descriptors for the fixed parts of the inputs.
inline Bytes vc_header(uint16_t bcdUVC, std::initializer_list<uint8_t> streaming) {
  Bytes b{uint8_t(12 + streaming.size()), 0x24, 0x01, uint8_t(bcdUVC), uint8_t(bcdUVC >> 8), 0, 0,
          0x00, 0x6C, 0xDC, 0x02, uint8_t(streaming.size())};  // 48 MHz clock
  b.insert(b.end(), streaming);
  return b;
}
inline Bytes camera_terminal(uint8_t id) {
  return {18, 0x24, 0x02, id, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0A, 0x00, 0x02};
}
inline Bytes processing_unit(uint8_t id, uint8_t source) {
  return {11, 0x24, 0x05, id, source, 0, 0, 2, 0x7F, 0x15, 0};
}
// VS input header, one MJPEG format with one 640x480 frame at 30 fps.
inline Bytes mjpeg_streaming() {
  return {14, 0x24, 0x01, 1, 55, 0, 0x81, 0, 3, 0, 0, 0, 1, 0,  // input header
          11, 0x24, 0x06, 1, 1, 1, 1, 0, 0, 0, 0,              // MJPEG format
          30, 0x24, 0x07, 1, 0, 0x80, 0x02, 0xE0, 0x01,         // frame 1, 640x480
          0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x60, 0x09, 0x00,       // bit rates, buffer
          0x15, 0x16, 0x05, 0x00, 1, 0x15, 0x16, 0x05, 0x00};   // 333333 (default, only)
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A handle that carries nothing but a description, for the functions that
// only read the description (printers, lookups, status dispatch).
inline zelvo_device_handle described_handle(zelvo_device_info *info) {
  zelvo_device_handle devh;
  std::memset(&devh, 0, sizeof devh);
  devh.description = info;
  return devh;
}

// A stream the printers write to; formatting still happens in full.
inline FILE *null_stream() {
  static FILE *f = std::fopen("/dev/null", "w");
  return f;
}

// Where values are read into so that the reads are not optimised away.
inline volatile unsigned sink;

// Uses everything a description holds in the ways the library's readers do:
// the lookups of negotiation and the format table over every format and
// frame, so that a record which disagrees with itself shows up here.
inline void exercise_description(zelvo_device_info *info) {
  zelvo_device_handle devh = described_handle(info);
  static const int rates[] = {0, 1, 5, 15, 30, 60, 1000, 10000001, -1};
  uint64_t bits = 0;
  for (auto *eu : zelvo::list_range(info->control_interface.encoding_units)) bits ^= eu->bmControls ^ eu->bmControlsRuntime;
  sink = unsigned(bits);
  for (auto *vs : zelvo::list_range(info->streaming_interfaces)) {
    if (_zelvo_find_streaming_interface(&devh, vs->bInterfaceNumber) == nullptr) __builtin_trap();
    for (auto *fmt : zelvo::list_range(vs->formats)) {
      (void)_format_from_guid(fmt->guidFormat);
      for (auto *frame : zelvo::list_range(fmt->frames)) {
        if (frame->format != fmt) __builtin_trap();
        (void)zelvo_find_frame_desc(&devh, fmt->bFormatIndex, frame->bFrameIndex);
        for (int fps : rates) {
          uint32_t interval = 0;
          (void)zelvo::choose_frame_interval(*frame, fps, interval);
        }
        zelvo_stream_ctrl_block ctrl{};
        zelvo::choose_codec_fields(*fmt, *frame, ctrl);
        if (frame->discrete_intervals && frame->discrete_intervals[frame->bFrameIntervalType] != 0) __builtin_trap();
      }
      for (auto *still : zelvo::list_range(fmt->still_frames)) {
        unsigned sum = 0;
        for (auto *res : zelvo::list_range(still->image_sizes)) sum += res->wWidth + res->wHeight;
        for (size_t i = 0; i < still->bNumCompressionPattern; ++i) sum += still->bCompression[i];
        sink = sum;
      }
    }
  }
}

}  // namespace zelvo_fuzz
