// Names of controls and of their values: the one spelling rule, and the V4L2
// names (with V4L2's menu numbering) that users of Linux cameras know, as
// aliases of the library's own rows.
#include <cctype>
#include <cstring>

#include "control_discovery.h"
#include "internal.h"

namespace zelvo {
namespace {

// Spaces, hyphens and underscores are one separator; letters compare without case.
char fold(char c) {
  if (c == ' ' || c == '-') return '_';
  return char(std::tolower(static_cast<unsigned char>(c)));
}

// V4L2 numbers its auto-exposure menu 0 auto, 1 manual, 2 shutter priority,
// 3 aperture priority; the camera's bAutoExposureMode is one bit each.
constexpr int64_t kAutoExposureBits[] = {ZELVO_AE_MODE_AUTO, ZELVO_AE_MODE_MANUAL, ZELVO_AE_MODE_SHUTTER_PRIORITY,
                                         ZELVO_AE_MODE_APERTURE_PRIORITY};
constexpr size_t kAutoExposureCount = sizeof kAutoExposureBits / sizeof kAutoExposureBits[0];
constexpr zelvo_control_value_name kAutoExposureNames[] = {
    {0, "auto"}, {1, "manual"}, {2, "shutter priority"}, {3, "aperture priority"}};

// The V4L2 control names of the UVC controls that differ from the library's.
struct alias_row {
  const char *name;
  size_t row;
  int8_t field;  // -1: every field of the row
  bool auto_exposure;
};
constexpr alias_row kAliases[] = {
    {"auto_exposure", id_ae_mode, -1, true},
    {"exposure_time_absolute", id_exposure_abs, -1, false},
    {"exposure_dynamic_framerate", id_ae_priority, -1, false},
    {"focus_absolute", id_focus_abs, -1, false},
    {"focus_automatic_continuous", id_focus_auto, -1, false},
    {"iris_absolute", id_iris_abs, -1, false},
    {"iris_relative", id_iris_rel, -1, false},
    {"zoom_absolute", id_zoom_abs, -1, false},
    {"pan_absolute", id_pantilt_abs, 0, false},
    {"tilt_absolute", id_pantilt_abs, 1, false},
    {"white_balance_automatic", id_white_balance_temperature_auto, -1, false},
    {"blue_balance", id_white_balance_component, 0, false},
    {"red_balance", id_white_balance_component, 1, false},
    {"hue_automatic", id_hue_auto, -1, false},
};
constexpr size_t kAliasCount = sizeof kAliases / sizeof kAliases[0];

zelvo_control_desc make_alias(const alias_row &a) {
  const zelvo_control_desc &native = *control_desc_at(a.row);
  zelvo_control_desc d = native;
  d.name = a.name;
  d.alias_of = &native;
  d.alias_field = a.field;
  if (a.field >= 0) {
    d.field_count = 1;
    d.fields[0] = native.fields[a.field];
    d.fields[0].offset = 0;
    d.length = native.fields[a.field].width;
    const bool names_here = native.value_names && native.value_names_field == a.field;
    d.value_names = names_here ? native.value_names : nullptr;
    d.value_name_count = names_here ? native.value_name_count : 0;
    d.value_names_field = 0;
    for (size_t i = 1; i < ZELVO_CONTROL_MAX_FIELDS; ++i) d.fields[i] = zelvo_control_field_desc{};
  }
  if (a.auto_exposure) {
    d.value_names = kAutoExposureNames;
    d.value_name_count = kAutoExposureCount;
    d.value_names_are_bits = 0;
  }
  return d;
}

struct alias_table {
  zelvo_control_desc rows[kAliasCount];
  alias_table() {
    for (size_t i = 0; i < kAliasCount; ++i) rows[i] = make_alias(kAliases[i]);
  }
};

const alias_table &aliases() {
  static const alias_table table;
  return table;
}

}  // namespace

bool same_control_name(const char *a, const char *b) {
  for (;; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
    if (!*a) return true;
  }
}

int64_t v4l2_auto_exposure_from_bit(int64_t bit) {
  for (size_t i = 0; i < kAutoExposureCount; ++i)
    if (kAutoExposureBits[i] == bit) return int64_t(i);
  return -1;
}

int64_t v4l2_auto_exposure_to_bit(int64_t number) {
  return number >= 0 && size_t(number) < kAutoExposureCount ? kAutoExposureBits[number] : -1;
}

bool bind_control(const char *name, control_binding &b) {
  if (!name) return false;
  for (size_t row = 0; row < control_desc_count(); ++row)
    if (same_control_name(control_desc_at(row)->name, name)) {
      b = control_binding{control_desc_at(row), row, -1, false};
      return true;
    }
  const alias_table &t = aliases();
  for (size_t i = 0; i < kAliasCount; ++i)
    if (same_control_name(kAliases[i].name, name)) {
      b = control_binding{&t.rows[i], kAliases[i].row, kAliases[i].field, kAliases[i].auto_exposure};
      return true;
    }
  return false;
}

}  // namespace zelvo

extern "C" {

ZELVO_API const zelvo_control_desc *zelvo_find_control_desc(const char *name) {
  zelvo::control_binding b;
  return zelvo::bind_control(name, b) ? b.desc : nullptr;
}

ZELVO_API const zelvo_control_desc *zelvo_control_aliases(size_t *count) {
  if (count) *count = zelvo::kAliasCount;
  return zelvo::aliases().rows;
}

ZELVO_API zelvo_error zelvo_control_value_by_name(const char *control, const char *value_name, int64_t *value) {
  if (!control || !value_name || !value) return ZELVO_ERROR_INVALID_PARAM;
  const zelvo_control_desc *d = zelvo_find_control_desc(control);
  if (!d) return ZELVO_ERROR_NOT_FOUND;
  for (size_t i = 0; i < d->value_name_count; ++i)
    if (zelvo::same_control_name(d->value_names[i].name, value_name)) {
      *value = d->value_names[i].value;
      return ZELVO_SUCCESS;
    }
  return ZELVO_ERROR_NOT_FOUND;
}

}  // extern "C"
