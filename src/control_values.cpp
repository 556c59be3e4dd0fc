// Values by name, checked against the camera as V4L2 drivers check them:
// integers clamped to GET_MIN/GET_MAX and rounded to GET_RES, menus limited
// to what the camera offers, get-only controls refused; and the translation
// between a row's fields and a V4L2 alias's (one field, V4L2 numbering).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_discovery.h"
#include "internal.h"

namespace zelvo {
namespace {

// More than any control has names.
constexpr size_t kMaxNames = 16;

struct offered_values {
  zelvo_control_value_name items[kMaxNames];
  size_t count = 0;
  bool known = false;  // false: the camera has no way to say (bitmaps other than the auto-exposure mode)
};

bool has(const zelvo_control_info &info, uint32_t flag) { return (info.answered & flag) != 0; }

// Values a field of this width and signedness can carry.
bool fits(const zelvo_control_field_desc &f, int64_t v) {
  if (f.width >= 8) return true;
  const unsigned bits = 8u * f.width;
  if (f.is_signed) return v >= -(int64_t(1) << (bits - 1)) && v < (int64_t(1) << (bits - 1));
  return v >= 0 && v < (int64_t(1) << bits);
}

// Relative controls carry a direction and a speed; their ranges are the speed's.
bool is_relative(const zelvo_control_desc &d) {
  const size_t n = std::strlen(d.name);
  return n > 4 && std::strcmp(d.name + n - 4, "_rel") == 0;
}

// The field of the row whose values are named, when the binding reaches it.
bool names_field(const control_binding &b, size_t &field) {
  const zelvo_control_desc &native = *control_desc_at(b.row);
  if (!native.value_names) return false;
  field = native.value_names_field;
  return b.field < 0 || size_t(b.field) == field;
}

// What the camera offers for the named field, in the binding's numbering and
// in ascending order.
offered_values offered(const control_binding &b, const zelvo_control_info &info) {
  offered_values out;
  size_t f = 0;
  if (!names_field(b, f)) return out;
  const zelvo_control_desc &native = *control_desc_at(b.row);
  const bool auto_exposure = b.row == id_ae_mode;
  if (native.value_names_are_bits && !auto_exposure) return out;
  out.known = true;
  const bool by_res = auto_exposure && has(info, ZELVO_CONTROL_HAS_RES);
  const bool by_range = !native.value_names_are_bits && has(info, ZELVO_CONTROL_HAS_MIN) &&
                        has(info, ZELVO_CONTROL_HAS_MAX) && info.min[f] <= info.max[f];
  for (size_t i = 0; i < native.value_name_count && out.count < kMaxNames; ++i) {
    zelvo_control_value_name v = native.value_names[i];
    if (by_res && !(info.res[f] & v.value)) continue;
    if (by_range && (v.value < info.min[f] || v.value > info.max[f])) continue;
    if (b.v4l2_auto_exposure) v.value = v4l2_auto_exposure_from_bit(v.value);
    size_t at = out.count++;
    while (at > 0 && out.items[at - 1].value > v.value) {
      out.items[at] = out.items[at - 1];
      --at;
    }
    out.items[at] = v;
  }
  return out;
}

bool is_offered(const offered_values &o, int64_t v) {
  for (size_t i = 0; i < o.count; ++i)
    if (o.items[i].value == v) return true;
  return false;
}

int64_t clamp_and_round(int64_t v, int64_t min, int64_t max, int64_t res, bool ranged, bool stepped) {
  if (ranged) v = v < min ? min : v > max ? max : v;
  if (ranged && stepped) {
    v = min + (v - min + res / 2) / res * res;
    if (v > max) v -= res;
  }
  return v;
}

// A message into the caller's buffer, cut to its size; nothing without one.
struct message_out {
  char *text;
  size_t size;
  size_t used = 0;
  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (!text || !size || used >= size) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + used, size - used, format, args);
    va_end(args);
    if (n > 0) used += size_t(n);
  }
};

const char *value_name(const zelvo_control_desc &d, int64_t v) {
  for (size_t i = 0; i < d.value_name_count; ++i)
    if (d.value_names[i].value == v) return d.value_names[i].name;
  return nullptr;
}

void refusal(message_out &m, const zelvo_control_desc &d, int64_t v, const offered_values &o) {
  m.add("%s: %" PRId64, d.name, v);
  if (const char *name = value_name(d, v)) m.add(" (%s)", name);
  m.add(" is not offered by this camera; it offers ");
  if (o.count == 0) m.add("none");
  for (size_t i = 0; i < o.count; ++i) m.add("%s%" PRId64 " (%s)", i ? ", " : "", o.items[i].value, o.items[i].name);
}

// The row's values from the binding's, and back.
int64_t to_native(const control_binding &b, int64_t v) {
  return b.v4l2_auto_exposure ? v4l2_auto_exposure_to_bit(v) : v;
}

zelvo_error from_native(const control_binding &b, const int64_t *native, zelvo_req_code req, int64_t *values) {
  const int64_t v = native[b.field < 0 ? 0 : b.field];
  if (!b.v4l2_auto_exposure) {
    if (b.field >= 0)
      values[0] = v;
    else
      std::memcpy(values, native, sizeof(int64_t) * control_desc_at(b.row)->field_count);
    return ZELVO_SUCCESS;
  }
  if (req == ZELVO_GET_RES) {
    // The bitmap of modes becomes a mask of V4L2 numbers: bit n for number n.
    int64_t mask = 0;
    for (int64_t n = 0; v4l2_auto_exposure_to_bit(n) >= 0; ++n)
      if (v & v4l2_auto_exposure_to_bit(n)) mask |= int64_t(1) << n;
    values[0] = mask;
    return ZELVO_SUCCESS;
  }
  const int64_t n = v4l2_auto_exposure_from_bit(v);
  if (n < 0) return ZELVO_ERROR_OTHER;  // not one mode: no V4L2 number says it
  values[0] = n;
  return ZELVO_SUCCESS;
}

zelvo_error bound(const char *name, control_binding &b) {
  return bind_control(name, b) ? ZELVO_SUCCESS : ZELVO_ERROR_NOT_FOUND;
}

// The info of the row narrowed to the binding's field and numbering.
void narrow(const control_binding &b, zelvo_control_info &info) {
  info.desc = b.desc;
  if (b.field > 0) {
    info.min[0] = info.min[b.field];
    info.max[0] = info.max[b.field];
    info.res[0] = info.res[b.field];
    info.def[0] = info.def[b.field];
  }
  if (b.v4l2_auto_exposure) {
    const offered_values o = offered(b, info);
    const int64_t def = v4l2_auto_exposure_from_bit(info.def[0]);
    info.answered &= ~uint32_t(ZELVO_CONTROL_HAS_MIN | ZELVO_CONTROL_HAS_MAX | ZELVO_CONTROL_HAS_RES);
    if (!(def >= 0)) info.answered &= ~uint32_t(ZELVO_CONTROL_HAS_DEF);
    info.min[0] = info.max[0] = info.res[0] = 0;
    info.def[0] = def >= 0 ? def : 0;
    if (o.count) {
      info.min[0] = o.items[0].value;
      info.max[0] = o.items[o.count - 1].value;
      info.res[0] = 1;
      info.answered |= ZELVO_CONTROL_HAS_MIN | ZELVO_CONTROL_HAS_MAX | ZELVO_CONTROL_HAS_RES;
    }
  }
  for (size_t i = b.desc->field_count; i < ZELVO_CONTROL_MAX_FIELDS; ++i)
    info.min[i] = info.max[i] = info.res[i] = info.def[i] = 0;
}

zelvo_error apply(zelvo_device_handle *devh, const control_binding &b, const int64_t *values, size_t count,
                  int64_t *applied, message_out &m) {
  const zelvo_control_desc &d = *b.desc;
  if (d.read_only) {
    m.add("%s is read-only", d.name);
    return ZELVO_ERROR_ACCESS;
  }
  if (count != d.field_count) return ZELVO_ERROR_INVALID_PARAM;
  for (size_t f = 0; f < count; ++f)
    if (!fits(d.fields[f], values[f])) {
      m.add("%s: %" PRId64 " does not fit its %u-bit %s field %s", d.name, values[f], 8u * d.fields[f].width,
            d.fields[f].is_signed ? "signed" : "unsigned", d.fields[f].name);
      return ZELVO_ERROR_INVALID_PARAM;
    }
  zelvo_control_info info;
  if (zelvo_error e = control_query(devh, b.row, false, info)) return e;
  if (has(info, ZELVO_CONTROL_HAS_INFO) && !(info.capabilities & ZELVO_CONTROL_CAP_SET)) {
    m.add("%s is read-only on this camera", d.name);
    return ZELVO_ERROR_ACCESS;
  }
  const control_def &def = control_def_at(b.row);
  const zelvo_control_desc &native = *control_desc_at(b.row);
  int64_t out[ZELVO_CONTROL_MAX_FIELDS] = {};
  if (b.field >= 0) {
    // One field of several: the others keep what the camera has.
    if (zelvo_error e = control_read(devh, def, ZELVO_GET_CUR, out)) return e;
  }
  const offered_values menu = offered(b, info);
  size_t menu_field = 0;
  const bool has_menu = names_field(b, menu_field) && menu.known;
  for (size_t i = 0; i < count; ++i) {
    const size_t f = b.field < 0 ? i : size_t(b.field);
    if (has_menu && f == menu_field) {
      if (!is_offered(menu, values[i])) {
        refusal(m, d, values[i], menu);
        return ZELVO_ERROR_INVALID_PARAM;
      }
      out[f] = to_native(b, values[i]);
      continue;
    }
    const bool numeric = !native.value_names || f != native.value_names_field;
    const bool ranged = numeric && !is_relative(native) && native.fields[f].width < 8 &&
                        has(info, ZELVO_CONTROL_HAS_MIN) && has(info, ZELVO_CONTROL_HAS_MAX) &&
                        info.min[f] <= info.max[f];
    const bool stepped = has(info, ZELVO_CONTROL_HAS_RES) && info.res[f] > 0;
    out[f] = ranged ? clamp_and_round(values[i], info.min[f], info.max[f], info.res[f], ranged, stepped) : values[i];
  }
  if (zelvo_error e = control_write(devh, def, out)) return e;
  if (applied) from_native(b, out, ZELVO_GET_CUR, applied);
  return ZELVO_SUCCESS;
}

}  // namespace
}  // namespace zelvo

extern "C" {

ZELVO_API zelvo_error zelvo_get_control_info(zelvo_device_handle *devh, const char *name,
                                             zelvo_control_info *info) {
  if (!devh || !name || !info) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::control_binding b;
  if (zelvo_error e = zelvo::bound(name, b)) return e;
  zelvo_control_info found;
  if (zelvo_error e = zelvo::control_query(devh, b.row, true, found)) return e;
  zelvo::narrow(b, found);
  *info = found;
  return ZELVO_SUCCESS;
}

ZELVO_API zelvo_error zelvo_get_control_value(zelvo_device_handle *devh, const char *name, int64_t *values,
                                              size_t count, zelvo_req_code req) {
  if (!devh || !name || !values) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::control_binding b;
  if (zelvo_error e = zelvo::bound(name, b)) return e;
  if (count != b.desc->field_count) return ZELVO_ERROR_INVALID_PARAM;
  int64_t native[ZELVO_CONTROL_MAX_FIELDS];
  if (zelvo_error e = zelvo::control_read(devh, zelvo::control_def_at(b.row), req, native)) return e;
  int64_t out[ZELVO_CONTROL_MAX_FIELDS];
  if (zelvo_error e = zelvo::from_native(b, native, req, out)) return e;
  std::memcpy(values, out, sizeof(int64_t) * count);
  return ZELVO_SUCCESS;
}

ZELVO_API zelvo_error zelvo_apply_control_value(zelvo_device_handle *devh, const char *name,
                                                const int64_t *values, size_t count, int64_t *applied,
                                                char *message, size_t message_size) {
  if (!devh || !name || !values) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::control_binding b;
  if (zelvo_error e = zelvo::bound(name, b)) return e;
  zelvo::message_out m{message, message_size};
  return zelvo::apply(devh, b, values, count, applied, m);
}

ZELVO_API zelvo_error zelvo_set_control_value(zelvo_device_handle *devh, const char *name,
                                              const int64_t *values, size_t count) {
  return zelvo_apply_control_value(devh, name, values, count, nullptr, nullptr, 0);
}

ZELVO_API zelvo_error zelvo_list_control_values(zelvo_device_handle *devh, const char *name,
                                                zelvo_control_value_name **values, size_t *count) {
  if (!devh || !name || !values || !count) return ZELVO_ERROR_INVALID_PARAM;
  zelvo::control_binding b;
  if (zelvo_error e = zelvo::bound(name, b)) return e;
  zelvo_control_info info;
  if (zelvo_error e = zelvo::control_query(devh, b.row, true, info)) return e;
  const zelvo::offered_values o = zelvo::offered(b, info);
  zelvo_control_value_name *out = nullptr;
  if (o.count) {
    out = static_cast<zelvo_control_value_name *>(std::malloc(o.count * sizeof *out));
    if (!out) return ZELVO_ERROR_NO_MEM;
    std::memcpy(out, o.items, o.count * sizeof *out);
  }
  *values = out;
  *count = o.count;
  return ZELVO_SUCCESS;
}

}  // extern "C"
