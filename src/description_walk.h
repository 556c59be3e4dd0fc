// What the walks over a description's descriptors share: the allocation
// that tests can make fail, and the stepping over class-specific bytes.
//
// Descriptors come from the device and are not trusted. Every walk goes by
// bLength alone (the counts that headers and formats announce are wrong on
// real cameras), stops when a bLength is 0 or runs past the bytes that
// remain, and never reads a field past the end of its descriptor: a
// descriptor too short for the fields that its layout and its own counts
// (bControlSize, bNrInPins, bFrameIntervalType, size and compression
// patterns) require is skipped whole, so no record ever holds a count that
// disagrees with its array.
#ifndef ZELVO_DESCRIPTION_WALK_H
#define ZELVO_DESCRIPTION_WALK_H

#include <cstddef>
#include <cstdint>

#include "internal.h"

namespace zelvo {

// bDescriptorType of class-specific interface descriptors.
constexpr uint8_t CS_INTERFACE = 0x24;

// Every allocation of the description goes through here, so tests can make
// the n-th one fail and check that nothing stays allocated.
void *desc_calloc(size_t count, size_t size);
void desc_free(void *p);

template <typename T>
T *new_record() {
  return static_cast<T *>(desc_calloc(1, sizeof(T)));
}

// A still image frame record with its sizes and compression list: the
// release and the failures of the streaming walk both free them.
void free_still_frame(zelvo_still_frame_desc *still);

// Walks one range of class-specific bytes descriptor by descriptor. A
// descriptor of fewer than 3 bytes has no subtype and is stepped over; a
// bLength of 0, or one that runs past the end of the range, ends the walk
// of the range (what came before stays parsed). With `cs_interface_only`,
// descriptors of any other type are stepped over too.
template <typename Fn>
zelvo_error walk_range(const unsigned char *bytes, int length, bool cs_interface_only, Fn &&fn) {
  if (!bytes || length <= 0) return ZELVO_SUCCESS;
  size_t remaining = size_t(length);
  while (remaining > 2) {
    const size_t len = bytes[0];
    if (len == 0 || len > remaining) break;
    if (len >= 3 && (!cs_interface_only || bytes[1] == CS_INTERFACE)) {
      zelvo_error rc = fn(bytes, len);
      if (rc != ZELVO_SUCCESS) return rc;
    }
    bytes += len;
    remaining -= len;
  }
  return ZELVO_SUCCESS;
}

// The class-specific bytes of an alternate setting in descriptor order: the
// interface's own, then each endpoint's. libusb files whatever follows an
// endpoint descriptor under that endpoint, and bulk cameras put their
// streaming descriptors there; SuperSpeed companions, interface
// associations and class-specific endpoint descriptors sit there too, so
// only class-specific interface descriptors are taken from endpoints.
template <typename Fn>
zelvo_error walk_altsetting(const libusb_interface_descriptor &alt, Fn &&fn) {
  zelvo_error rc = walk_range(alt.extra, alt.extra_length, false, fn);
  if (rc != ZELVO_SUCCESS || !alt.endpoint) return rc;
  for (int i = 0; i < alt.bNumEndpoints; ++i) {
    rc = walk_range(alt.endpoint[i].extra, alt.endpoint[i].extra_length, true, fn);
    if (rc != ZELVO_SUCCESS) return rc;
  }
  return ZELVO_SUCCESS;
}

inline const libusb_interface_descriptor *first_altsetting(const libusb_config_descriptor *config, int position) {
  if (!config || !config->interface || position < 0 || position >= config->bNumInterfaces) return nullptr;
  const libusb_interface &iface = config->interface[position];
  if (iface.num_altsetting < 1 || !iface.altsetting) return nullptr;
  return &iface.altsetting[0];
}

}  // namespace zelvo

#endif  // ZELVO_DESCRIPTION_WALK_H
