// Reading a device's description: the accessors of an open handle's
// entities and formats, and the searches by interface and by format and
// frame index. The description does not change while the device is open,
// so none of them takes a lock.
#include <cstring>

#include "internal.h"
#include "list.h"

// The accessors answer NULL for a NULL handle, as for an entity the camera lacks.
const zelvo_input_terminal *zelvo_get_input_terminals(zelvo_device_handle *devh) {
  // The result is the head of a list the description still owns: callers must not free it or use
  // it after the description is released.
  if (!devh || !devh->description) return nullptr;
  return devh->description->control_interface.input_terminals;
}

// The VideoControl parser keeps no record of output terminals, so the answer is null for any
// handle.
const zelvo_output_terminal *zelvo_get_output_terminals(zelvo_device_handle *) { return nullptr; }

const zelvo_input_terminal *zelvo_get_camera_terminal(zelvo_device_handle *devh) {
  if (!devh || !devh->description) return nullptr;
  // With several camera terminals, the first in list order is returned.
  for (auto *it : zelvo::list_range<zelvo_input_terminal>(devh->description->control_interface.input_terminals))
    if (it->wTerminalType == ZELVO_ITT_CAMERA) return it;
  return nullptr;
}

const zelvo_selector_unit *zelvo_get_selector_units(zelvo_device_handle *devh) {
  if (!devh || !devh->description) return nullptr;
  return devh->description->control_interface.selector_units;
}

const zelvo_processing_unit *zelvo_get_processing_units(zelvo_device_handle *devh) {
  if (!devh || !devh->description) return nullptr;
  return devh->description->control_interface.processing_units;
}

const zelvo_extension_unit *zelvo_get_extension_units(zelvo_device_handle *devh) {
  if (!devh || !devh->description) return nullptr;
  return devh->description->control_interface.extension_units;
}

const zelvo_encoding_unit *zelvo_get_encoding_units(zelvo_device_handle *devh) {
  if (!devh || !devh->description) return nullptr;
  return devh->description->control_interface.encoding_units;
}

const zelvo_format_desc *zelvo_get_format_descs(zelvo_device_handle *devh) {
  if (!devh || !devh->description) return nullptr;
  // Covers the first streaming interface only; formats of later ones are reached through
  // _zelvo_find_streaming_interface.
  const zelvo_streaming_interface *first = devh->description->streaming_interfaces;
  return first ? first->formats : nullptr;
}

extern "C" {

// Matches the number stored in the record, not its place in the list; a number no record carries
// gives null.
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
    // Both indexes must match, as a frame index is looked up within its format. If a matching
    // format lacks the frame, the search goes on to later formats with the same index.
    if (format->bFormatIndex != format_index) continue;
    for (auto *frame : zelvo::list_range(format->frames))
      if (frame->bFrameIndex == frame_index) return frame;
  }
  return nullptr;
}

ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc(zelvo_device_handle *handle, uint16_t format_index,
                                                  uint16_t frame_index) {
  if (!handle || !handle->description) return nullptr;
  // Should two interfaces hold the same pair of indexes, the first in list order wins.
  // zelvo_find_frame_desc_stream avoids that by searching the stream's own interface only.
  for (auto *vs : zelvo::list_range(handle->description->streaming_interfaces))
    if (auto *frame = _zelvo_find_frame_desc_in_interface(vs, format_index, frame_index)) return frame;
  return nullptr;
}

ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc_stream(zelvo_stream_handle *strmh, uint16_t format_index,
                                                         uint16_t frame_index) {
  return strmh ? _zelvo_find_frame_desc_in_interface(strmh->streaming_interface, format_index, frame_index) : nullptr;
}


// The guid must point to 16 bytes in descriptor order, as the parser copied them. If two units
// carry the same one, the first is returned.
ZELVO_API const zelvo_extension_unit *zelvo_find_extension_unit(zelvo_device_handle *devh,
                                                                const uint8_t guid[16]) {
  if (!devh || !guid) return nullptr;
  // The accessor answers null when the handle has no description, so the loop then doesn't run and
  // needs no check of its own above.
  for (const zelvo_extension_unit *xu = zelvo_get_extension_units(devh); xu; xu = xu->next)
    if (std::memcmp(xu->guidExtensionCode, guid, 16) == 0) return xu;
  return nullptr;
}

}  // extern "C"
