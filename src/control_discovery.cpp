// Control discovery: the public description of every typed control (fields,
// units, named values), built at compile time from the tables in
// libzelvo/controls.h, and what an open camera says about each of them: the
// bmControls bit of its entity, GET_INFO and the ranges. Access by name goes
// through the same requests as the typed calls.
#include <cstdlib>
#include <cstring>

#include "control_discovery.h"
#include "internal.h"

namespace zelvo {
namespace {

// ---------------------------------------------------------------- the meaning of the rows

constexpr int kNoBitmap = -1;

struct control_meta {
  size_t id;  // the row it describes
  int bit;    // in the entity's bmControls, or kNoBitmap
  uint8_t unit_count;
  const char *units[kMaxControlFields];
};

#define ZELVO_PP_UNPAREN_(...) __VA_ARGS__
#define ZELVO_CONTROL_META_DEF_(stem, bit, units) \
  control_meta{id_##stem, bit, uint8_t(ZELVO_PP_NARG units), {ZELVO_PP_UNPAREN_ units}},
constexpr control_meta kMeta[] = {ZELVO_CONTROL_META(ZELVO_CONTROL_META_DEF_)};
#undef ZELVO_CONTROL_META_DEF_

enum class name_kind : uint8_t { CODE, BITS };

struct value_name_owner {
  size_t id;
  uint8_t field;
  name_kind kind;
};

#define ZELVO_VALUE_NAME_DEF_(stem, field, kind, constant, text) zelvo_control_value_name{ZELVO_##constant, text},
#define ZELVO_VALUE_OWNER_DEF_(stem, field, kind, constant, text) value_name_owner{id_##stem, field, name_kind::kind},
constexpr zelvo_control_value_name kValueNames[] = {ZELVO_CONTROL_VALUE_NAMES(ZELVO_VALUE_NAME_DEF_)};
constexpr value_name_owner kValueOwners[] = {ZELVO_CONTROL_VALUE_NAMES(ZELVO_VALUE_OWNER_DEF_)};
#undef ZELVO_VALUE_NAME_DEF_
#undef ZELVO_VALUE_OWNER_DEF_

constexpr size_t kValueNameCount = sizeof kValueNames / sizeof kValueNames[0];

// The rows of the table, then the power mode.
constexpr size_t kTableRows = kControlRowCount;
constexpr size_t kDescCount = kTableRows + 1;
constexpr const control_def *kRows = kControlRows;

// The parameter names of each row's fields, as the typed calls spell them.
#define ZELVO_FIELD_NAME_(type, name, offset) #name
#define ZELVO_CONTROL_FIELD_NAMES_(entity, stem, selector, length, ...) {ZELVO_PP_MAP(ZELVO_FIELD_NAME_, __VA_ARGS__)},
constexpr const char *kFieldNames[][kMaxControlFields] = {ZELVO_CONTROLS(ZELVO_CONTROL_FIELD_NAMES_)};
#undef ZELVO_CONTROL_FIELD_NAMES_
#undef ZELVO_FIELD_NAME_

// The checks that keep the tables in step: one meta line per row, with one
// unit per field, and the named values of a row together, of one kind and
// one field that the row has.
constexpr bool meta_is_complete() {
  if (sizeof kMeta / sizeof kMeta[0] != kTableRows) return false;
  for (size_t id = 0; id < kTableRows; ++id) {
    size_t seen = 0;
    for (const control_meta &m : kMeta)
      if (m.id == id) {
        ++seen;
        if (m.unit_count != kRows[id].field_count) return false;
        for (size_t i = 0; i < m.unit_count; ++i)
          if (m.units[i] == nullptr) return false;
      }
    if (seen != 1) return false;
  }
  return true;
}
static_assert(meta_is_complete(), "ZELVO_CONTROL_META needs exactly one line per control, one unit per field");

constexpr bool value_names_are_grouped() {
  for (size_t i = 0; i < kValueNameCount; ++i) {
    const value_name_owner &o = kValueOwners[i];
    if (o.field >= kRows[o.id].field_count) return false;
    if (i > 0 && kValueOwners[i - 1].id == o.id &&
        (kValueOwners[i - 1].field != o.field || kValueOwners[i - 1].kind != o.kind))
      return false;
    // A row's names are one run: no earlier run of the same row.
    for (size_t j = 0; j + 1 < i; ++j)
      if (kValueOwners[j].id == o.id && kValueOwners[j + 1].id != o.id) return false;
    // No name twice, no value twice within a row.
    for (size_t j = 0; j < i; ++j)
      if (kValueOwners[j].id == o.id && kValueNames[j].value == kValueNames[i].value) return false;
    if (o.kind == name_kind::BITS) {
      int64_t v = kValueNames[i].value;
      if (v <= 0 || (v & (v - 1)) != 0) return false;
    }
  }
  return true;
}
static_assert(value_names_are_grouped(),
              "named values: one run per control, one field and kind, distinct values, single bits for BITS");

constexpr zelvo_control_entity public_entity(control_entity e) {
  switch (e) {
    case control_entity::CT: return ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL;
    case control_entity::PU: return ZELVO_CONTROL_ENTITY_PROCESSING_UNIT;
    case control_entity::SU: return ZELVO_CONTROL_ENTITY_SELECTOR_UNIT;
    case control_entity::VC: return ZELVO_CONTROL_ENTITY_INTERFACE;
    case control_entity::EU: return ZELVO_CONTROL_ENTITY_ENCODING_UNIT;
  }
  return ZELVO_CONTROL_ENTITY_INTERFACE;
}

constexpr const control_meta *meta_of(size_t id) {
  for (const control_meta &m : kMeta)
    if (m.id == id) return &m;
  return nullptr;
}

// Get-only in the standard: the camera reports them, nobody sets them.
constexpr size_t kReadOnly[] = {id_request_error_code, id_analog_video_standard, id_analog_video_lock_status};

// The automatic modes and the controls each one takes over while it is on.
constexpr const char *kAeGoverns[] = {"exposure_abs", "exposure_rel", "iris_abs", "iris_rel", nullptr};
constexpr const char *kFocusGoverns[] = {"focus_abs", "focus_rel", "focus_simple_range", nullptr};
constexpr const char *kWbTemperatureGoverns[] = {"white_balance_temperature", nullptr};
constexpr const char *kWbComponentGoverns[] = {"white_balance_component", nullptr};
constexpr const char *kHueGoverns[] = {"hue", nullptr};
constexpr const char *kContrastGoverns[] = {"contrast", nullptr};
constexpr struct {
  size_t id;
  const char *const *names;
} kGoverns[] = {{id_ae_mode, kAeGoverns},
                {id_focus_auto, kFocusGoverns},
                {id_white_balance_temperature_auto, kWbTemperatureGoverns},
                {id_white_balance_component_auto, kWbComponentGoverns},
                {id_hue_auto, kHueGoverns},
                {id_contrast_auto, kContrastGoverns}};

constexpr zelvo_control_desc make_desc(const control_def &def, const char *const *field_names,
                                       const char *const *units, size_t id) {
  zelvo_control_desc d{};
  d.alias_field = -1;
  for (size_t r : kReadOnly) d.read_only |= r == id;
  for (const auto &g : kGoverns)
    if (g.id == id) d.governs = g.names;
  d.name = def.stem;
  d.entity = public_entity(def.entity);
  d.selector = def.selector;
  d.length = def.length;
  d.field_count = def.field_count;
  for (size_t i = 0; i < def.field_count; ++i) {
    d.fields[i].name = field_names[i];
    d.fields[i].offset = def.fields[i].offset;
    d.fields[i].width = def.fields[i].width;
    d.fields[i].is_signed = def.fields[i].is_signed;
    d.fields[i].unit = units ? units[i] : "";
  }
  for (size_t i = 0; i < kValueNameCount; ++i) {
    if (kValueOwners[i].id != id) continue;
    if (!d.value_names) {
      d.value_names = &kValueNames[i];
      d.value_names_are_bits = kValueOwners[i].kind == name_kind::BITS;
      d.value_names_field = kValueOwners[i].field;
    }
    ++d.value_name_count;
  }
  return d;
}

constexpr size_t kNoRow = kNoControlRow;
constexpr const char *kPowerModeFieldNames[] = {"mode"};
constexpr const char *kPowerModeUnits[] = {""};

#define ZELVO_CONTROL_DESC_DEF_(entity, stem, ...) \
  make_desc(kRows[id_##stem], kFieldNames[id_##stem], meta_of(id_##stem)->units, id_##stem),
constexpr zelvo_control_desc kDescs[kDescCount] = {
    ZELVO_CONTROLS(ZELVO_CONTROL_DESC_DEF_)
    make_desc(kPowerModeControl, kPowerModeFieldNames, kPowerModeUnits, kNoRow)};
#undef ZELVO_CONTROL_DESC_DEF_

// The request definition behind a description.
const control_def &def_of(size_t index) { return index < kTableRows ? kRows[index] : kPowerModeControl; }

int bitmap_bit(size_t index) { return index < kTableRows ? meta_of(index)->bit : kNoBitmap; }

// ---------------------------------------------------------------- on a camera

// The entity's bmControls, when it has one.
bool entity_bitmap(zelvo_device_handle *devh, control_entity entity, uint64_t &bits) {
  switch (entity) {
    case control_entity::CT:
      if (const zelvo_input_terminal *ct = zelvo_get_camera_terminal(devh)) {
        bits = ct->bmControls;
        return true;
      }
      return false;
    case control_entity::PU:
      if (const zelvo_processing_unit *pu = zelvo_get_processing_units(devh)) {
        bits = pu->bmControls;
        return true;
      }
      return false;
    case control_entity::EU:
      if (const zelvo_encoding_unit *eu = zelvo_get_encoding_units(devh)) {
        bits = eu->bmControls;
        return true;
      }
      return false;
    case control_entity::SU:
    case control_entity::VC:
      return false;
  }
  return false;
}

size_t desc_index(const char *name) {
  if (!name) return kNoRow;
  for (size_t i = 0; i < kDescCount; ++i)
    if (same_control_name(kDescs[i].name, name)) return i;
  return kNoRow;
}

// Whether the camera has the entity of control `index` (its id in `id`) and
// whether its bitmap advertises the control.
bool locate(zelvo_device_handle *devh, size_t index, uint8_t &id, bool &present) {
  const control_def &def = def_of(index);
  if (!control_entity_id(devh, def.entity, id)) return false;
  const int bit = bitmap_bit(index);
  uint64_t bits = 0;
  if (bit == kNoBitmap || !entity_bitmap(devh, def.entity, bits))
    present = true;
  else
    present = bit < 64 && (bits >> bit) & 1;
  return true;
}

// Errors after which asking further is pointless: the camera is gone, stopped
// answering within the request time limit (every further request would wait
// as long), or the host is out of memory. Anything else (a stall, a short
// reply) just means no answer to that request.
bool is_fatal(zelvo_error e) {
  return e == ZELVO_ERROR_NO_DEVICE || e == ZELVO_ERROR_TIMEOUT || e == ZELVO_ERROR_NO_MEM;
}

zelvo_error query(zelvo_device_handle *devh, size_t index, zelvo_control_info &info) {
  const control_def &def = def_of(index);
  uint8_t id = 0;
  if (!control_entity_id(devh, def.entity, id)) return ZELVO_ERROR_NOT_SUPPORTED;
  // GET_INFO is one byte whatever the control's length.
  uint8_t caps = 0;
  int r = zelvo_get_ctrl(devh, id, def.selector, &caps, 1, ZELVO_GET_INFO);
  if (r == 1) {
    info.capabilities = caps;
    info.answered |= ZELVO_CONTROL_HAS_INFO;
    // The camera says it answers no GET request for this control.
    if (!(caps & ZELVO_CONTROL_CAP_GET)) return ZELVO_SUCCESS;
  } else if (r < 0 && is_fatal(zelvo_error(r))) {
    return zelvo_error(r);
  }
  struct {
    zelvo_req_code req;
    uint32_t flag;
    int64_t *out;
  } const ranges[] = {{ZELVO_GET_MIN, ZELVO_CONTROL_HAS_MIN, info.min},
                      {ZELVO_GET_MAX, ZELVO_CONTROL_HAS_MAX, info.max},
                      {ZELVO_GET_RES, ZELVO_CONTROL_HAS_RES, info.res},
                      {ZELVO_GET_DEF, ZELVO_CONTROL_HAS_DEF, info.def}};
  for (const auto &q : ranges) {
    zelvo_error e = control_read(devh, def, q.req, q.out);
    if (e == ZELVO_SUCCESS)
      info.answered |= q.flag;
    else if (is_fatal(e))
      return e;
  }
  return ZELVO_SUCCESS;
}

// Fills `info` for control `index`; false when the camera lacks the entity.
bool describe(zelvo_device_handle *devh, size_t index, zelvo_control_info &info) {
  std::memset(&info, 0, sizeof info);
  bool present = false;
  uint8_t id = 0;
  if (!locate(devh, index, id, present)) return false;
  info.desc = &kDescs[index];
  info.unit_id = id;
  info.present = present;
  return true;
}

}  // namespace

int control_bitmap_bit(const char *name) {
  size_t i = desc_index(name);
  return i == kNoRow ? kNoBitmap - 1 : bitmap_bit(i);
}

size_t control_desc_count() { return kDescCount; }
const zelvo_control_desc *control_desc_at(size_t row) { return &kDescs[row]; }
size_t control_row_of(const zelvo_control_desc *desc) {
  return desc >= kDescs && desc < kDescs + kDescCount ? size_t(desc - kDescs) : kNoRow;
}
const control_def &control_def_at(size_t row) { return def_of(row); }

zelvo_error control_query(zelvo_device_handle *devh, size_t row, bool advertised_only, zelvo_control_info &info) {
  zelvo_control_info found;
  if (!describe(devh, row, found) || (advertised_only && !found.present)) return ZELVO_ERROR_NOT_SUPPORTED;
  if (zelvo_error e = query(devh, row, found)) return e;
  info = found;
  return ZELVO_SUCCESS;
}

}  // namespace zelvo

using zelvo::kDescCount;
using zelvo::kDescs;
using zelvo::kNoRow;

extern "C" {

ZELVO_API const zelvo_control_desc *zelvo_control_descs(size_t *count) {
  if (count) *count = kDescCount;
  return kDescs;
}

ZELVO_API zelvo_error zelvo_list_controls(zelvo_device_handle *devh, int query, zelvo_control_info **list,
                                          size_t *count) {
  if (!devh || !list || !count) return ZELVO_ERROR_INVALID_PARAM;
  auto *out = static_cast<zelvo_control_info *>(std::calloc(kDescCount, sizeof(zelvo_control_info)));
  if (!out) return ZELVO_ERROR_NO_MEM;
  size_t n = 0;
  for (size_t i = 0; i < kDescCount; ++i) {
    if (!zelvo::describe(devh, i, out[n])) continue;
    if (query && out[n].present) {
      zelvo_error e = zelvo::query(devh, i, out[n]);
      if (e != ZELVO_SUCCESS) {
        std::free(out);
        return e;
      }
    }
    ++n;
  }
  *list = out;
  *count = n;
  return ZELVO_SUCCESS;
}

ZELVO_API const zelvo_extension_unit *zelvo_find_extension_unit(zelvo_device_handle *devh,
                                                                const uint8_t guid[16]) {
  if (!devh || !guid) return nullptr;
  for (const zelvo_extension_unit *xu = zelvo_get_extension_units(devh); xu; xu = xu->next)
    if (std::memcmp(xu->guidExtensionCode, guid, 16) == 0) return xu;
  return nullptr;
}

}  // extern "C"
