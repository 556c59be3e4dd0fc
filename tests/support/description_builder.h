// Builds a device description by hand, for tests of the code that reads one
// (lookups, negotiation, printers) without parsing descriptors. Records are
// linked as the parser links them; the builder frees everything it made.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "internal.h"
#include "list.h"

namespace zelvo_test {

// The 12 bytes after the four-character code of the standard's GUIDs.
inline void fourcc_guid(uint8_t guid[16], const char code[4]) {
  // The four code bytes and these twelve fill all 16 bytes of the GUID, so "YUY2" gives 59 55 59
  // 32 followed by this tail. Only four characters of the code are read, so it needs no
  // terminator.
  static const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  std::memcpy(guid, code, 4);
  std::memcpy(guid + 4, tail, 12);
}

// Every pointer handed out stays owned by the builder and is valid only while it lives; tests must
// not free one. Fields that no method sets remain zero.
class description_builder {
 public:
  // The call sits in the body, not the initializer list, because make() appends to owned_, which
  // is declared after info_ and would not be constructed yet.
  description_builder() { info_ = make<zelvo_device_info>(); }
  ~description_builder() {
    // Each record and interval array has its own entry here, so the linked lists need no walking
    // and the order of freeing doesn't matter.
    for (void *p : owned_) std::free(p);
  }
  description_builder(const description_builder &) = delete;
  description_builder &operator=(const description_builder &) = delete;

  zelvo_device_info *info() { return info_; }

  description_builder &version(uint16_t bcdUVC, uint32_t clock = 0) {
    info_->control_interface.bcdUVC = bcdUVC;
    info_->control_interface.dwClockFrequency = clock;
    return *this;
  }

  zelvo_streaming_interface *interface(uint8_t number, uint8_t endpoint = 0x81, uint8_t still_method = 0) {
    auto *vs = make<zelvo_streaming_interface>();
    vs->device_info = info_;
    vs->bInterfaceNumber = number;
    vs->bEndpointAddress = endpoint;
    vs->bStillCaptureMethod = still_method;
    zelvo::list_append(info_->streaming_interfaces, vs);
    return vs;
  }

  // A format with a four-character code GUID ("MJPG" gets the parser's MJPEG GUID).
  zelvo_format_desc *format(zelvo_streaming_interface *vs, uint8_t index, const char code[4]) {
    auto *fmt = make<zelvo_format_desc>();
    fmt->streaming_interface = vs;
    fmt->bFormatIndex = index;
    if (std::memcmp(code, "MJPG", 4) == 0) {
      fmt->bDescriptorSubtype = ZELVO_VS_FORMAT_MJPEG;
      // Only the first four bytes are written; the other twelve stay zero from calloc, unlike the
      // GUIDs that fourcc_guid fills.
      std::memcpy(fmt->guidFormat, code, 4);
    } else {
      fmt->bDescriptorSubtype = ZELVO_VS_FORMAT_UNCOMPRESSED;
      fourcc_guid(fmt->guidFormat, code);
    }
    // A test that follows the default frame needs to add a frame with index 1.
    fmt->bDefaultFrameIndex = 1;
    zelvo::list_append(vs->formats, fmt);
    return fmt;
  }

  zelvo_frame_desc *frame(zelvo_format_desc *fmt, uint8_t index, uint16_t w, uint16_t h,
                          std::initializer_list<uint32_t> intervals, uint32_t max_frame_size = 0) {
    auto *fr = base_frame(fmt, index, w, h, max_frame_size);
    fr->bFrameIntervalType = uint8_t(intervals.size());
    // The extra element stays zero and ends the array, so {333333, 666666} is stored as 333333,
    // 666666, 0. An empty list still gets an array holding just that zero.
    fr->discrete_intervals = static_cast<uint32_t *>(std::calloc(intervals.size() + 1, sizeof(uint32_t)));
    owned_.push_back(fr->discrete_intervals);
    size_t k = 0;
    for (uint32_t i : intervals) fr->discrete_intervals[k++] = i;
    // The first interval listed becomes the default, so the order of the arguments matters.
    fr->dwDefaultFrameInterval = intervals.size() ? *intervals.begin() : 0;
    return fr;
  }

  zelvo_frame_desc *continuous_frame(zelvo_format_desc *fmt, uint8_t index, uint16_t w, uint16_t h, uint32_t min,
                                     uint32_t max, uint32_t step, uint32_t def = 0, uint32_t max_frame_size = 0) {
    // bFrameIntervalType stays 0, which marks a continuous range in UVC, and discrete_intervals
    // stays null.
    auto *fr = base_frame(fmt, index, w, h, max_frame_size);
    fr->dwMinFrameInterval = min;
    fr->dwMaxFrameInterval = max;
    fr->dwFrameIntervalStep = step;
    fr->dwDefaultFrameInterval = def ? def : min;
    return fr;
  }

  zelvo_still_frame_desc *still(zelvo_format_desc *fmt, uint8_t endpoint,
                                std::initializer_list<std::pair<uint16_t, uint16_t>> sizes) {
    auto *st = make<zelvo_still_frame_desc>();
    st->format = fmt;
    st->bDescriptorSubtype = ZELVO_VS_STILL_IMAGE_FRAME;
    st->bEndpointAddress = endpoint;
    // Size indexes count from 1 in argument order: {640, 480}, {320, 240} become 1 and 2.
    uint8_t index = 1;
    for (auto size : sizes) {
      auto *res = make<zelvo_still_frame_res>();
      res->size_index = index++;
      res->wWidth = size.first;
      res->wHeight = size.second;
      zelvo::list_append(st->image_sizes, res);
    }
    zelvo::list_append(fmt->still_frames, st);
    return st;
  }

 private:
  template <typename T>
  T *make() {
    // No constructor runs, so T has to be a plain C struct for which all-zero bytes are a valid
    // start.
    T *p = static_cast<T *>(std::calloc(1, sizeof(T)));
    owned_.push_back(p);
    return p;
  }

  zelvo_frame_desc *base_frame(zelvo_format_desc *fmt, uint8_t index, uint16_t w, uint16_t h,
                               uint32_t max_frame_size) {
    auto *fr = make<zelvo_frame_desc>();
    fr->format = fmt;
    fr->bDescriptorSubtype = fmt->bDescriptorSubtype == ZELVO_VS_FORMAT_MJPEG ? ZELVO_VS_FRAME_MJPEG
                                                                             : ZELVO_VS_FRAME_UNCOMPRESSED;
    fr->bFrameIndex = index;
    fr->wWidth = w;
    fr->wHeight = h;
    // Zero selects two bytes per pixel, so 640x480 gives 614400. The cast makes the product
    // unsigned, since large dimensions would overflow int.
    fr->dwMaxVideoFrameBufferSize = max_frame_size ? max_frame_size : uint32_t(w) * h * 2;
    zelvo::list_append(fmt->frames, fr);
    // Keeps the format's count in step with its frame list.
    fmt->bNumFrameDescriptors++;
    return fr;
  }

  zelvo_device_info *info_;
  std::vector<void *> owned_;
};

}  // namespace zelvo_test
