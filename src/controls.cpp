// Class-specific control requests to the VideoControl interface and its
// entities: generic access by selector, the device power mode, and the typed
// camera terminal, processing unit, selector unit and encoding unit controls, which are all
// generated from the table in libzelvo/controls.h.
#include <cstring>

#include "bytes.h"
#include "internal.h"

namespace zelvo {
namespace {

constexpr uint8_t kReadRequestType = 0xA1;   // device to host, class request, interface
constexpr uint8_t kWriteRequestType = 0x21;  // host to device, class request, interface
constexpr uint8_t kRequestErrorSelector = 0x02;  // VC_REQUEST_ERROR_CODE_CONTROL of the interface

constexpr const auto &kControls = kControlRows;
constexpr size_t kControlCount = kControlRowCount;
constexpr const control_def &kPowerMode = kPowerModeControl;

// The table must describe well-formed data stages: fields packed in order
// without padding, filling the control exactly, and one row per selector of
// an entity.
constexpr bool is_packed(const control_def &def) {
  if (def.field_count == 0 || def.field_count > kMaxControlFields) return false;
  unsigned end = 0;
  for (unsigned i = 0; i < def.field_count; ++i) {
    if (def.fields[i].offset != end || def.fields[i].width == 0) return false;
    end += def.fields[i].width;
  }
  return end == def.length;
}

constexpr bool table_is_well_formed() {
  for (size_t i = 0; i < kControlCount; ++i) {
    if (!is_packed(kControls[i])) return false;
    for (size_t j = 0; j < i; ++j)
      if (kControls[j].entity == kControls[i].entity && kControls[j].selector == kControls[i].selector)
        return false;
  }
  return is_packed(kPowerMode);
}
static_assert(table_is_well_formed(), "a control row has overlapping, missing or duplicate fields");

constexpr size_t max_control_length() {
  size_t n = kPowerMode.length;
  for (const control_def &def : kControls) n = def.length > n ? def.length : n;
  return n;
}
constexpr size_t kMaxControlLength = max_control_length();
// A short count is returned as the zelvo_error result, so it must stay small.
static_assert(kMaxControlLength < 128, "typed control too long for a short-count result");

// One class request to an entity of the VideoControl interface (entity 0:
// the interface itself).
int vc_request(zelvo_device_handle *devh, control_direction dir, uint8_t request, uint8_t entity_id,
               uint8_t selector, uint16_t length, void *data) {
  return class_request(devh,
                       make_control_setup(dir, request, entity_id, selector,
                                          devh->description->control_interface.bInterfaceNumber, length),
                       data);
}

// The argument types of the generated functions are those of the table row,
// so these checks hold by construction; they guard the templates below.
template <size_t Id, typename... T>
constexpr bool fields_match() {
  const control_def &def = kControls[Id];
  if (sizeof...(T) != def.field_count) return false;
  const control_field expected[] = {field_of<T>(0)...};
  for (size_t i = 0; i < sizeof...(T); ++i)
    if (expected[i].width != def.fields[i].width || expected[i].is_signed != def.fields[i].is_signed)
      return false;
  return true;
}

template <size_t Id, typename... T>
zelvo_error typed_get(zelvo_device_handle *devh, const zelvo_req_code &req_code, T *...outs) {
  static_assert(fields_match<Id, T...>(), "getter arguments differ from the table row");
  // Refused before any request: the answer would have nowhere to go.
  if ((!outs || ...)) return ZELVO_ERROR_INVALID_PARAM;
  int64_t values[kMaxControlFields];
  zelvo_error result = control_read(devh, kControls[Id], req_code, values);
  if (result != ZELVO_SUCCESS) return result;
  size_t i = 0;
  ((*outs = static_cast<T>(values[i++])), ...);
  return ZELVO_SUCCESS;
}

template <size_t Id, typename... T>
zelvo_error typed_set(zelvo_device_handle *devh, T... ins) {
  static_assert(fields_match<Id, T...>(), "setter arguments differ from the table row");
  const int64_t values[] = {int64_t(ins)...};
  return control_write(devh, kControls[Id], values);
}

}  // namespace

// Looked up on every call: the description is the only source of the IDs.
bool find_control_entity(zelvo_device_handle *devh, control_entity entity, control_entity_ref &ref) {
  switch (entity) {
    case control_entity::CT:
      if (const zelvo_input_terminal *ct = zelvo_get_camera_terminal(devh)) {
        ref = {ct->bTerminalID, true, ct->bmControls};
        return true;
      }
      return false;
    case control_entity::PU:
      if (const zelvo_processing_unit *pu = zelvo_get_processing_units(devh)) {
        ref = {pu->bUnitID, true, pu->bmControls};
        return true;
      }
      return false;
    case control_entity::SU:
      // A selector unit has no bmControls.
      if (const zelvo_selector_unit *su = zelvo_get_selector_units(devh)) {
        ref = {su->bUnitID, false, 0};
        return true;
      }
      return false;
    case control_entity::VC:
      ref = {0, false, 0};
      return true;
    case control_entity::EU:
      if (const zelvo_encoding_unit *eu = zelvo_get_encoding_units(devh)) {
        ref = {eu->bUnitID, true, eu->bmControls};
        return true;
      }
      return false;
  }
  return false;
}

// The request code is passed on by reference and read as bits: it may be any int.
zelvo_error control_read(zelvo_device_handle *devh, const control_def &def, const zelvo_req_code &req_code,
                       int64_t *values) {
  if (!devh || !devh->description) return ZELVO_ERROR_INVALID_PARAM;
  control_entity_ref entity{};
  // Without the entity there is nothing to address; a request to entity 0
  // would reach the interface instead.
  if (!find_control_entity(devh, def.entity, entity)) return ZELVO_ERROR_NOT_SUPPORTED;
  uint8_t data[kMaxControlLength] = {};
  int r = vc_request(devh, control_direction::read, uint8_t(enum_bits(req_code)), entity.id, def.selector, def.length,
                     data);
  zelvo_error result = control_result(r, def.length);
  if (result == ZELVO_SUCCESS) control_decode(def, data, values);
  return result;
}

zelvo_error control_write(zelvo_device_handle *devh, const control_def &def, const int64_t *values) {
  if (!devh || !devh->description) return ZELVO_ERROR_INVALID_PARAM;
  uint8_t data[kMaxControlLength] = {};
  control_encode(def, values, data);
  control_entity_ref entity{};
  if (!find_control_entity(devh, def.entity, entity)) return ZELVO_ERROR_NOT_SUPPORTED;
  int r = vc_request(devh, control_direction::write, ZELVO_SET_CUR, entity.id, def.selector, def.length, data);
  return control_result(r, def.length);
}

const control_def *control_table(size_t *count) {
  *count = kControlCount;
  return kControls;
}

control_setup make_control_setup(control_direction dir, uint8_t request, uint8_t entity_id, uint8_t selector,
                                 uint8_t interface_number, uint16_t length) {
  control_setup s;
  s.bmRequestType = dir == control_direction::read ? kReadRequestType : kWriteRequestType;
  s.bRequest = request;
  s.wValue = uint16_t(selector << 8);
  s.wIndex = uint16_t(entity_id << 8 | interface_number);
  s.wLength = length;
  return s;
}

int class_request(zelvo_device_handle *devh, const control_setup &setup, void *data) {
  // A camera that never answers must not hold the caller: libusb cancels the
  // request at the limit and reports a timeout.
  unsigned limit = __atomic_load_n(&devh->request_timeout_ms, __ATOMIC_RELAXED);
  if (limit == 0) limit = ZELVO_REQUEST_TIMEOUT_MS;
  int r = libusb_control_transfer(devh->usb_handle, setup.bmRequestType, setup.bRequest, setup.wValue,
                                  setup.wIndex, static_cast<unsigned char *>(data), setup.wLength, limit);
  if (r == LIBUSB_ERROR_PIPE && __atomic_load_n(&devh->explain_stalls, __ATOMIC_RELAXED) && devh->description) {
    // Asked at once, before another request overwrites the answer.
    const control_setup ask = make_control_setup(control_direction::read, ZELVO_GET_CUR, 0, kRequestErrorSelector,
                                                 devh->description->control_interface.bInterfaceNumber, 1);
    uint8_t code = 0;
    int got = libusb_control_transfer(devh->usb_handle, ask.bmRequestType, ask.bRequest, ask.wValue, ask.wIndex,
                                      &code, 1, limit);
    __atomic_store_n(&devh->last_request_error, got == 1 ? int32_t(code) : -1, __ATOMIC_RELAXED);
  }
  return r;
}

void control_decode(const control_def &def, const uint8_t *data, int64_t *values) {
  for (size_t i = 0; i < def.field_count; ++i) {
    const control_field &f = def.fields[i];
    uint64_t raw = get_le_bits(data + f.offset, f.width);
    unsigned bits = 8u * f.width;
    if (f.is_signed && bits < 64 && (raw >> (bits - 1)) & 1) raw |= ~uint64_t(0) << bits;
    values[i] = int64_t(raw);
  }
}

void control_encode(const control_def &def, const int64_t *values, uint8_t *data) {
  for (size_t i = 0; i < def.field_count; ++i)
    put_le_bits(data + def.fields[i].offset, uint64_t(values[i]), def.fields[i].width);
}

zelvo_error control_result(int transferred, size_t length) {
  if (transferred >= 0 && size_t(transferred) == length) return ZELVO_SUCCESS;
  // A completed transfer without data must not read as success.
  if (transferred == 0) return ZELVO_ERROR_IO;
  // Negative: libusb's code, which is ours; positive: the short count.
  return zelvo_error(transferred);
}

}  // namespace zelvo

using zelvo::control_direction;

extern "C" {

ZELVO_API int zelvo_get_ctrl_len(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl) {
  if (!devh || !devh->description) return ZELVO_ERROR_INVALID_PARAM;
  uint8_t data[2] = {};
  int r = zelvo::vc_request(devh, control_direction::read, ZELVO_GET_LEN, unit, ctrl, 2, data);
  if (r < 0) return r;
  // A length made of bytes the device never sent would be invented.
  if (r < 2) return ZELVO_ERROR_IO;
  return zelvo::get_le16(data);
}

ZELVO_API int zelvo_get_ctrl(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl, void *data, int len,
                             zelvo_req_code req_code) {
  // wLength is 16 bits; a length it can't carry (a negative one would become
  // up to 65535) would let the device write past the caller's buffer.
  if (len < 0 || len > 0xFFFF) return ZELVO_ERROR_INVALID_PARAM;
  if (!devh || !devh->description || (len > 0 && !data)) return ZELVO_ERROR_INVALID_PARAM;
  return zelvo::vc_request(devh, control_direction::read, uint8_t(zelvo::enum_bits(req_code)), unit, ctrl,
                           uint16_t(len), data);
}

ZELVO_API int zelvo_set_ctrl(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl, void *data, int len) {
  if (len < 0 || len > 0xFFFF) return ZELVO_ERROR_INVALID_PARAM;
  if (!devh || !devh->description || (len > 0 && !data)) return ZELVO_ERROR_INVALID_PARAM;
  return zelvo::vc_request(devh, control_direction::write, ZELVO_SET_CUR, unit, ctrl, uint16_t(len), data);
}

ZELVO_API zelvo_error zelvo_set_request_timeout(zelvo_device_handle *devh, uint32_t timeout_ms) {
  if (!devh || timeout_ms == 0) return ZELVO_ERROR_INVALID_PARAM;
  __atomic_store_n(&devh->request_timeout_ms, timeout_ms, __ATOMIC_RELAXED);
  return ZELVO_SUCCESS;
}

ZELVO_API uint32_t zelvo_get_request_timeout(zelvo_device_handle *devh) {
  if (!devh) return 0;
  uint32_t limit = __atomic_load_n(&devh->request_timeout_ms, __ATOMIC_RELAXED);
  return limit ? limit : ZELVO_REQUEST_TIMEOUT_MS;
}

ZELVO_API zelvo_error zelvo_set_explain_stalls(zelvo_device_handle *devh, uint8_t explain) {
  if (!devh) return ZELVO_ERROR_INVALID_PARAM;
  __atomic_store_n(&devh->explain_stalls, uint8_t(explain ? 1 : 0), __ATOMIC_RELAXED);
  return ZELVO_SUCCESS;
}

ZELVO_API zelvo_error zelvo_get_last_request_error(zelvo_device_handle *devh, uint8_t *code) {
  if (!devh || !code) return ZELVO_ERROR_INVALID_PARAM;
  const int32_t last = __atomic_load_n(&devh->last_request_error, __ATOMIC_RELAXED);
  if (last < 0) return ZELVO_ERROR_NOT_FOUND;
  *code = uint8_t(last);
  return ZELVO_SUCCESS;
}

ZELVO_API const char *zelvo_request_error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "No error";
    case 0x01: return "Not ready";
    case 0x02: return "Wrong state";
    case 0x03: return "Power";
    case 0x04: return "Out of range";
    case 0x05: return "Invalid unit";
    case 0x06: return "Invalid control";
    case 0x07: return "Invalid request";
    case 0x08: return "Invalid value within range";
    default: return "Unknown";
  }
}

ZELVO_API zelvo_error zelvo_get_power_mode(zelvo_device_handle *devh, zelvo_device_power_mode *mode,
                                           zelvo_req_code req_code) {
  if (!mode) return ZELVO_ERROR_INVALID_PARAM;
  int64_t value = 0;
  zelvo_error result = zelvo::control_read(devh, zelvo::kPowerMode, req_code, &value);
  if (result == ZELVO_SUCCESS) {
    // The byte may be any value, not only the enumerators: store the bits.
    static_assert(sizeof *mode == sizeof(int32_t), "the power mode is 32 bits wide");
    int32_t bits = int32_t(value);
    std::memcpy(mode, &bits, sizeof bits);
  }
  return result;
}

ZELVO_API zelvo_error zelvo_set_power_mode(zelvo_device_handle *devh, zelvo_device_power_mode mode) {
  int32_t bits;
  std::memcpy(&bits, &mode, sizeof bits);
  const int64_t value = bits;
  return zelvo::control_write(devh, zelvo::kPowerMode, &value);
}

#define ZELVO_CONTROL_ARG_(type, name, offset) name
#define ZELVO_DEFINE_CONTROL_(entity, stem, selector, length, ...)                                        \
  ZELVO_CONTROL_GETTER_(stem, __VA_ARGS__) {                                                              \
    return zelvo::typed_get<zelvo::id_##stem>(devh, req_code, ZELVO_PP_MAP(ZELVO_CONTROL_ARG_, __VA_ARGS__)); \
  }                                                                                                       \
  ZELVO_CONTROL_SETTER_(stem, __VA_ARGS__) {                                                              \
    return zelvo::typed_set<zelvo::id_##stem>(devh, ZELVO_PP_MAP(ZELVO_CONTROL_ARG_, __VA_ARGS__));       \
  }

ZELVO_CONTROLS(ZELVO_DEFINE_CONTROL_)

#undef ZELVO_DEFINE_CONTROL_
#undef ZELVO_CONTROL_ARG_

}  // extern "C"
