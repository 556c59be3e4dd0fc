// The device description: its records, their release, the build of a
// description and the walk over the VideoControl descriptors.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "description_walk.h"
#include "list.h"

namespace zelvo {

// Builds a device description from a USB configuration descriptor and releases it again. A build
// finds the VideoControl interface and passes its descriptors one by one to a dispatcher, whose
// parsers append a record for a terminal or unit they keep; the header's parser starts the scan of
// the streaming interfaces it lists. A parser that meets a descriptor too short for its fields
// passes over it with success, while a failed allocation or an unknown subtype is an error.
// Records are released through desc_free, which keeps a count of live allocations. The function
// that created the description frees it when a later step fails, lists filled so far included.
description_alloc_probe desc_alloc_probe{{-1}, {0}};

// Zeroed allocation with a countdown to a forced failure; a negative fail_after leaves it off.
// With fail_after at 2, two calls go on to calloc and the third returns null. That third call also
// takes the counter from 0 to -1, which switches the countdown off again.
void *desc_calloc(size_t count, size_t size) {
  auto &probe = desc_alloc_probe;
  if (probe.fail_after.load(std::memory_order_relaxed) >= 0 &&
      probe.fail_after.fetch_sub(1, std::memory_order_relaxed) == 0)
    return nullptr;
  void *p = std::calloc(count, size);
  // A failed calloc is not counted, to match desc_free, which ignores null.
  if (p) probe.live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Counterpart of desc_calloc. Memory from another source, such as libusb's configuration
// descriptor, must not come here, or the live count would no longer match the records held.
void desc_free(void *p) {
  if (!p) return;
  desc_alloc_probe.live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

// Frees what the record points to before the record itself. bCompression may be null, since
// desc_free ignores null.
void free_still_frame(zelvo_still_frame_desc *still) {
  zelvo::list_free_all(still->image_sizes, [](zelvo_still_frame_res *res) { desc_free(res); });
  desc_free(still->bCompression);
  desc_free(still);
}

}  // namespace zelvo

namespace {

using zelvo::byte_view;
using zelvo::desc_free;
using zelvo::new_record;

// Class and subclass values that pick out the control interface. The vendor-specific class is
// accepted only under the vendor exception.
constexpr uint8_t CC_VIDEO = 0x0E;
constexpr uint8_t CC_VENDOR_SPEC = 0xFF;
constexpr uint8_t SC_VIDEOCONTROL = 0x01;

// VideoControl subtypes.
constexpr uint8_t VC_DESCRIPTOR_UNDEFINED = 0x00;
constexpr uint8_t VC_HEADER = 0x01;
constexpr uint8_t VC_INPUT_TERMINAL = 0x02;
constexpr uint8_t VC_OUTPUT_TERMINAL = 0x03;
constexpr uint8_t VC_SELECTOR_UNIT = 0x04;
constexpr uint8_t VC_PROCESSING_UNIT = 0x05;
constexpr uint8_t VC_EXTENSION_UNIT = 0x06;
constexpr uint8_t VC_ENCODING_UNIT = 0x07;

// Smallest descriptors that hold the fields read from them.
constexpr size_t VC_HEADER_MIN = 12;
// Ends with bControlSize at offset 14; the control bitmap starts right behind it.
constexpr size_t CAMERA_TERMINAL_FIXED = 15;
constexpr size_t SELECTOR_UNIT_MIN = 4;
constexpr size_t PROCESSING_UNIT_FIXED = 8;
// Ends with the pin count at offset 21. One source ID per pin follows, so bControlSize has no
// fixed offset.
constexpr size_t EXTENSION_UNIT_FIXED = 22;
constexpr size_t ENCODING_UNIT_FIXED = 7;  // through bControlSize

// Reads the bControlSize byte at `size_offset` and the n bitmap bytes behind
// it; false when the descriptor does not hold them all.
bool read_bitmap(const byte_view &v, size_t size_offset, uint64_t &out) {
  uint8_t n;
  // The size byte comes first because it sets how much more must be there. With size_offset 7 and
  // n = 2, the bytes at offsets 8 and 9 must lie within the descriptor.
  if (!v.u8(size_offset, n) || !v.has(size_offset + 1, n)) return false;
  out = zelvo::get_le_bits(v.data() + size_offset + 1, n);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

void zelvo_free_device_info(zelvo_device_info *description) {
  // Also clears up after a build that failed midway, so it has to cope with a description whose
  // lists are only partly filled.
  if (!description) return;
  zelvo_control_interface &ci = description->control_interface;
  // The control records hold plain values and no memory of their own, so one release serves all
  // five lists.
  auto release = [](auto *record) { desc_free(record); };
  zelvo::list_free_all(ci.input_terminals, release);
  zelvo::list_free_all(ci.selector_units, release);
  zelvo::list_free_all(ci.processing_units, release);
  zelvo::list_free_all(ci.extension_units, release);
  zelvo::list_free_all(ci.encoding_units, release);

  // Children go before their parents: intervals before their frame, frames and still frames before
  // their format, formats before their interface. The other way round, the list heads would be
  // read from freed memory.
  zelvo::list_free_all(description->streaming_interfaces, [](zelvo_streaming_interface *vs) {
    zelvo::list_free_all(vs->formats, [](zelvo_format_desc *fmt) {
      zelvo::list_free_all(fmt->frames, [](zelvo_frame_desc *frame) {
        desc_free(frame->discrete_intervals);
        desc_free(frame);
      });
      zelvo::list_free_all(fmt->still_frames, zelvo::free_still_frame);
      desc_free(fmt);
    });
    desc_free(vs);
  });

  // This descriptor came from libusb and goes back through libusb's own call. A description that
  // only borrows one has the pointer cleared beforehand.
  if (description->config_descriptor) libusb_free_config_descriptor(description->config_descriptor);
  desc_free(description);
}

// ---------------------------------------------------------------------------
// Building, and the VideoControl walk
// ---------------------------------------------------------------------------

zelvo_error zelvo_get_device_info(zelvo_device *device, zelvo_device_info **result) {
  if (!device || !result) return ZELVO_ERROR_INVALID_PARAM;
  auto *info = new_record<zelvo_device_info>();
  if (!info) return ZELVO_ERROR_NO_MEM;
  // Index 0 is the first configuration the device lists, which need not be the active one.
  if (libusb_get_config_descriptor(device->usb_device, 0, &info->config_descriptor) != LIBUSB_SUCCESS) {
    info->config_descriptor = nullptr;
    // Only the bare record exists at this point, so it is freed alone.
    desc_free(info);
    return ZELVO_ERROR_IO;
  }
  zelvo_error rc = zelvo_scan_control(device, info);
  if (rc != ZELVO_SUCCESS) {
    // From here on the description owns the configuration descriptor and maybe some records, so it
    // needs the full release. *result is written on success only.
    zelvo_free_device_info(info);
    return rc;
  }
  *result = info;
  return ZELVO_SUCCESS;
}

// Derives the vendor exception from the device's IDs, then scans description->config_descriptor,
// which must be set before the call: a null one ends in ZELVO_ERROR_INVALID_DEVICE.
zelvo_error zelvo_scan_control(zelvo_device *device, zelvo_device_info *description) {
  if (!device || !description) return ZELVO_ERROR_INVALID_PARAM;
  // The summary only serves the vendor exception. Without one the device
  // can't be judged, so its error ends the build rather than guessing.
  zelvo_device_descriptor *summary = nullptr;
  zelvo_error rc = zelvo_get_device_descriptor(device, &summary);
  if (rc != ZELVO_SUCCESS) return rc;
  const int vendor_exception =
      summary->idVendor == 0x199E && (summary->idProduct == 0x8101 || summary->idProduct == 0x8102);
  // Only the flag is needed further on, so the summary is freed before the scan and no later
  // return has to do it.
  zelvo_free_device_descriptor(summary);
  return _zelvo_scan_control_config(device, description, vendor_exception);
}

// Takes the first interface that qualifies as VideoControl and walks its descriptors. The device
// is merely passed on to the parsers and is null when the call comes from _zelvo_describe_config.
zelvo_error _zelvo_scan_control_config(zelvo_device *device, zelvo_device_info *description, int vendor_exception) {
  const libusb_config_descriptor *config = description->config_descriptor;
  if (!config || config->bNumInterfaces == 0) return ZELVO_ERROR_INVALID_DEVICE;

  const libusb_interface_descriptor *vc = nullptr;
  int position = 0;
  for (; position < config->bNumInterfaces; ++position) {
    const libusb_interface_descriptor *alt = zelvo::first_altsetting(config, position);
    // An entry without an altsetting is skipped, but still counts towards position.
    if (!alt) continue;
    const bool vendor_vc =
        vendor_exception && alt->bInterfaceClass == CC_VENDOR_SPEC && alt->bInterfaceSubClass == SC_VIDEOCONTROL;
    const bool standard_vc = alt->bInterfaceClass == CC_VIDEO && alt->bInterfaceSubClass == SC_VIDEOCONTROL;
    if (vendor_vc || standard_vc) {
      vc = alt;
      break;
    }
  }
  if (!vc) return ZELVO_ERROR_INVALID_DEVICE;

  zelvo_control_interface &ci = description->control_interface;
  ci.bInterfaceNumber = uint8_t(position);
  // The endpoint is optional; without one, bEndpointAddress keeps the value it had.
  if (vc->bNumEndpoints >= 1 && vc->endpoint) ci.bEndpointAddress = vc->endpoint[0].bEndpointAddress;
  return zelvo::walk_altsetting(*vc, [&](const unsigned char *d, size_t len) {
    return zelvo_parse_vc(device, description, d, len);
  });
}

zelvo_error zelvo_parse_vc(zelvo_device *device, zelvo_device_info *description, const unsigned char *descriptor,
                           size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // The length is tested first, as bytes 1 and 2 exist only from 3 bytes up. Descriptors of
  // another type are passed over and don't end the build.
  if (length < 3 || descriptor[1] != zelvo::CS_INTERFACE) return ZELVO_SUCCESS;
  switch (descriptor[2]) {
    case VC_DESCRIPTOR_UNDEFINED:
      return ZELVO_ERROR_INVALID_DEVICE;
    case VC_HEADER:
      return zelvo_parse_vc_header(device, description, descriptor, length);
    case VC_INPUT_TERMINAL:
      return zelvo_parse_vc_input_terminal(device, description, descriptor, length);
    case VC_OUTPUT_TERMINAL:
      // Accepted but not recorded, which is why zelvo_get_output_terminals has nothing to return.
      return ZELVO_SUCCESS;
    case VC_SELECTOR_UNIT:
      return zelvo_parse_vc_selector_unit(device, description, descriptor, length);
    case VC_PROCESSING_UNIT:
      return zelvo_parse_vc_processing_unit(device, description, descriptor, length);
    case VC_EXTENSION_UNIT:
      return zelvo_parse_vc_extension_unit(device, description, descriptor, length);
    case VC_ENCODING_UNIT:
      return zelvo_parse_vc_encoding_unit(device, description, descriptor, length);
    default:  // anything later than 1.5
      return ZELVO_ERROR_INVALID_DEVICE;
  }
}

zelvo_error zelvo_parse_vc_header(zelvo_device *device, zelvo_device_info *description,
                                  const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < VC_HEADER_MIN) return ZELVO_SUCCESS;
  zelvo_control_interface &ci = description->control_interface;
  // The version is binary-coded decimal: 0x0110 is 1.1 and 0x0150 is 1.5. It is stored even when
  // the switch below then refuses it.
  ci.bcdUVC = zelvo::get_le16(descriptor + 3);
  switch (ci.bcdUVC) {
    case 0x0100:
    case 0x010A:
      // Read for 1.0 and 1.0a only; for 1.1 and 1.5 the field is left untouched.
      ci.dwClockFrequency = zelvo::get_le32(descriptor + 7);
      break;
    case 0x0110:
    case 0x0150:
      break;
    default:
      return ZELVO_ERROR_NOT_SUPPORTED;
  }
  // The length decides how many interfaces are listed, not bInCollection.
  for (size_t i = VC_HEADER_MIN; i < length; ++i) {
    // One interface number per byte from offset 12: a length of 14 lists two, at offsets 12 and
    // 13, and a length of 12 lists none. The first scan that fails ends the loop.
    zelvo_error rc = zelvo_scan_streaming(device, description, descriptor[i]);
    if (rc != ZELVO_SUCCESS) return rc;
  }
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_input_terminal(zelvo_device *, zelvo_device_info *description,
                                          const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  const byte_view v(descriptor, length);
  uint16_t type;
  if (!v.u16(4, type) || type != ZELVO_ITT_CAMERA) return ZELVO_SUCCESS;
  uint64_t bitmap;
  // Checked before allocating, so a short descriptor leaves no record to undo, and the fixed
  // offsets read below are known to exist. A bControlSize of 3 needs 15 + 3 = 18 bytes.
  if (length < CAMERA_TERMINAL_FIXED || !read_bitmap(v, 14, bitmap)) return ZELVO_SUCCESS;
  auto *term = new_record<zelvo_input_terminal>();
  if (!term) return ZELVO_ERROR_NO_MEM;
  term->bTerminalID = descriptor[3];
  term->wTerminalType = ZELVO_ITT_CAMERA;
  term->wObjectiveFocalLengthMin = zelvo::get_le16(descriptor + 8);
  term->wObjectiveFocalLengthMax = zelvo::get_le16(descriptor + 10);
  term->wOcularFocalLength = zelvo::get_le16(descriptor + 12);
  term->bmControls = bitmap;
  zelvo::list_append(description->control_interface.input_terminals, term);
  return ZELVO_SUCCESS;
}

// Keeps the unit's ID only; its input pins and their sources are not recorded.
zelvo_error zelvo_parse_vc_selector_unit(zelvo_device *, zelvo_device_info *description,
                                         const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  if (length < SELECTOR_UNIT_MIN) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_selector_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  zelvo::list_append(description->control_interface.selector_units, unit);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_processing_unit(zelvo_device *, zelvo_device_info *description,
                                           const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  const byte_view v(descriptor, length);
  uint64_t bitmap;
  // bControlSize is at offset 7, so a two-byte bitmap needs 10 bytes in all.
  if (length < PROCESSING_UNIT_FIXED || !read_bitmap(v, 7, bitmap)) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_processing_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  unit->bSourceID = descriptor[4];
  unit->bmControls = bitmap;
  zelvo::list_append(description->control_interface.processing_units, unit);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_extension_unit(zelvo_device *, zelvo_device_info *description,
                                          const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  const byte_view v(descriptor, length);
  if (length < EXTENSION_UNIT_FIXED) return ZELVO_SUCCESS;
  // The pin count shifts all that follows: with 1 pin bControlSize is at offset 23 and the bitmap
  // starts at 24, with 3 pins they move to 25 and 26.
  const size_t pins = descriptor[21];
  uint64_t bitmap;
  if (!read_bitmap(v, EXTENSION_UNIT_FIXED + pins, bitmap)) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_extension_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  // The GUID is kept in the byte order of the descriptor, and zelvo_find_extension_unit compares
  // it in that form.
  std::memcpy(unit->guidExtensionCode, descriptor + 4, 16);
  unit->bmControls = bitmap;
  zelvo::list_append(description->control_interface.extension_units, unit);
  return ZELVO_SUCCESS;
}

zelvo_error zelvo_parse_vc_encoding_unit(zelvo_device *, zelvo_device_info *description,
                                         const unsigned char *descriptor, size_t length) {
  if (!description || !descriptor) return ZELVO_ERROR_INVALID_PARAM;
  // bmControls and bmControlsRuntime both have bControlSize bytes.
  const byte_view v(descriptor, length);
  if (length < ENCODING_UNIT_FIXED) return ZELVO_SUCCESS;
  const size_t n = descriptor[6];
  // Both bitmaps must fit: with n = 3 they take offsets 7 to 9 and 10 to 12, so 13 bytes are
  // needed.
  if (!v.has(ENCODING_UNIT_FIXED, 2 * n)) return ZELVO_SUCCESS;
  auto *unit = new_record<zelvo_encoding_unit>();
  if (!unit) return ZELVO_ERROR_NO_MEM;
  unit->bUnitID = descriptor[3];
  unit->bSourceID = descriptor[4];
  unit->bmControls = zelvo::get_le_bits(descriptor + ENCODING_UNIT_FIXED, n);
  unit->bmControlsRuntime = zelvo::get_le_bits(descriptor + ENCODING_UNIT_FIXED + n, n);
  zelvo::list_append(description->control_interface.encoding_units, unit);
  return ZELVO_SUCCESS;
}

// ---------------------------------------------------------------------------
// Descriptions over borrowed configuration descriptors
// ---------------------------------------------------------------------------

zelvo_error _zelvo_describe_config(const libusb_config_descriptor *config, int vendor_exception,
                                   zelvo_device_info **result) {
  auto *info = new_record<zelvo_device_info>();
  if (!info) return ZELVO_ERROR_NO_MEM;
  // The configuration stays the caller's and must live as long as the description points to it;
  // the cast only suits the field's type.
  info->config_descriptor = const_cast<libusb_config_descriptor *>(config);
  // With no device there are no IDs to read, so the caller decides the vendor exception.
  zelvo_error rc = _zelvo_scan_control_config(nullptr, info, vendor_exception);
  if (rc != ZELVO_SUCCESS) {
    // zelvo_free_device_info alone would hand the borrowed configuration to libusb to free.
    _zelvo_free_described_config(info);
    return rc;
  }
  *result = info;
  return ZELVO_SUCCESS;
}

void _zelvo_free_described_config(zelvo_device_info *description) {
  if (!description) return;
  // Cleared first, so that the release below finds no configuration to free and only the records
  // go.
  description->config_descriptor = nullptr;
  zelvo_free_device_info(description);
}
