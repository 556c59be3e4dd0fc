#include "controls_api.h"

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

namespace zelvo_serve {

using nlohmann::json;

namespace {

// ------------------------------------------------------------ names

// One spelling rule for names: case-insensitive, with spaces, hyphens and
// underscores alike.
std::string normalize(const std::string &s) {
  std::string out;
  for (char ch : s) out += (ch == ' ' || ch == '-') ? '_' : char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The V4L2 names of UVC controls, and the field of a compound control that
// they stand for (-1: the whole control).
struct v4l2_alias {
  const char *v4l2, *native;
  int field;
};
const v4l2_alias kAliases[] = {
    {"white_balance_automatic", "white_balance_temperature_auto", -1},
    {"auto_exposure", "ae_mode", -1},
    {"exposure_time_absolute", "exposure_abs", -1},
    {"exposure_dynamic_framerate", "ae_priority", -1},
    {"focus_absolute", "focus_abs", -1},
    {"focus_automatic_continuous", "focus_auto", -1},
    {"zoom_absolute", "zoom_abs", -1},
    {"pan_absolute", "pantilt_abs", 0},
    {"tilt_absolute", "pantilt_abs", 1},
};

// V4L2 numbers auto exposure 0 auto, 1 manual, 2 shutter, 3 aperture
// priority; the camera's mode is one bit of its own.
const int64_t kAutoExposureBits[] = {ZELVO_AE_MODE_AUTO, ZELVO_AE_MODE_MANUAL, ZELVO_AE_MODE_SHUTTER_PRIORITY,
                                     ZELVO_AE_MODE_APERTURE_PRIORITY};

const char *v4l2_name_of(const std::string &native) {
  for (const v4l2_alias &a : kAliases)
    if (native == a.native && a.field < 0) return a.v4l2;
  return nullptr;
}

struct resolved {
  const zelvo_control_info *info = nullptr;
  int field = -1;              // a single field of a compound control
  bool v4l2_numbering = false;  // auto_exposure's menu numbers
};

std::optional<resolved> resolve(const std::vector<zelvo_control_info> &list, const std::string &name) {
  const std::string n = normalize(name);
  resolved r;
  std::string native = n;
  for (const v4l2_alias &a : kAliases)
    if (n == a.v4l2) {
      native = a.native;
      r.field = a.field;
      r.v4l2_numbering = native == "ae_mode";
    }
  for (const zelvo_control_info &i : list)
    if (i.present && native == i.desc->name) {
      r.info = &i;
      return r;
    }
  return std::nullopt;
}

// ------------------------------------------------------------ kinds

// Controls the standard makes get-only, whatever GET_INFO says.
bool get_only(const zelvo_control_desc &d) {
  const std::string n = d.name;
  return n == "request_error_code" || n == "analog_video_lock_status";
}

bool readonly(const zelvo_control_info &i) {
  return get_only(*i.desc) || ((i.answered & ZELVO_CONTROL_HAS_INFO) && !(i.capabilities & ZELVO_CONTROL_CAP_SET));
}

bool has_range(const zelvo_control_info &i) {
  return (i.answered & ZELVO_CONTROL_HAS_MIN) && (i.answered & ZELVO_CONTROL_HAS_MAX);
}

enum class kind { integer, boolean, menu, compound };

// A menu: codes, or (auto exposure) one bit of a bitmap at a time.
bool is_menu(const zelvo_control_desc &d) {
  return d.value_names && d.field_count == 1 && (!d.value_names_are_bits || std::string(d.name) == "ae_mode");
}

kind kind_of(const zelvo_control_info &i) {
  const zelvo_control_desc &d = *i.desc;
  if (d.field_count != 1) return kind::compound;
  if (is_menu(d)) return kind::menu;
  if (!d.value_names && has_range(i) && i.min[0] == 0 && i.max[0] == 1) return kind::boolean;
  return kind::integer;
}

// The entries the camera offers: for a bitmap, the bits of its GET_RES; for
// codes, those between its minimum and maximum (all when it gave none).
std::vector<zelvo_control_value_name> offered(const zelvo_control_info &i) {
  const zelvo_control_desc &d = *i.desc;
  std::vector<zelvo_control_value_name> out;
  for (size_t k = 0; k < d.value_name_count; ++k) {
    const zelvo_control_value_name &v = d.value_names[k];
    bool ok = true;
    if (d.value_names_are_bits)
      ok = !(i.answered & ZELVO_CONTROL_HAS_RES) || (i.res[0] & v.value);
    else if (has_range(i))
      ok = v.value >= i.min[0] && v.value <= i.max[0];
    if (ok) out.push_back(v);
  }
  return out;
}

// ------------------------------------------------------------ reading

json field_json(const zelvo_control_info &i, size_t f, const std::vector<int64_t> &cur) {
  json j = {{"name", i.desc->fields[f].name}, {"unit", i.desc->fields[f].unit}};
  if (i.answered & ZELVO_CONTROL_HAS_MIN) j["min"] = i.min[f];
  if (i.answered & ZELVO_CONTROL_HAS_MAX) j["max"] = i.max[f];
  if (i.answered & ZELVO_CONTROL_HAS_RES) j["step"] = std::max<int64_t>(i.res[f], 1);
  if (i.answered & ZELVO_CONTROL_HAS_DEF) j["default"] = i.def[f];
  if (f < cur.size()) j["value"] = cur[f];
  return j;
}

json control_json(const zelvo::device_handle &cam, const zelvo_control_info &i) {
  const zelvo_control_desc &d = *i.desc;
  std::vector<int64_t> cur;
  try {
    cur = cam.get_control(d.name);
  } catch (const zelvo::error &) {
  }
  json j = {{"name", d.name},
            {"readonly", readonly(i)},
            {"disabled", (i.answered & ZELVO_CONTROL_HAS_INFO) && (i.capabilities & ZELVO_CONTROL_CAP_DISABLED) != 0}};
  if (const char *v = v4l2_name_of(d.name)) j["v4l2_name"] = v;
  switch (kind_of(i)) {
    case kind::compound:
      j["type"] = "compound";
      j["fields"] = json::array();
      for (size_t f = 0; f < d.field_count; ++f) j["fields"].push_back(field_json(i, f, cur));
      return j;
    case kind::menu: {
      j["type"] = "menu";
      j["menu"] = json::array();
      for (const zelvo_control_value_name &v : offered(i)) {
        j["menu"].push_back({{"value", v.value}, {"name", v.name}});
        if (!cur.empty() && cur[0] == v.value) j["value_name"] = v.name;
      }
      break;
    }
    case kind::boolean:
      j["type"] = "boolean";
      break;
    case kind::integer:
      j["type"] = "integer";
      break;
  }
  json f = field_json(i, 0, cur);
  f.erase("name");
  if (kind_of(i) == kind::menu) f.erase("step");  // a bitmap of the modes, for auto exposure
  j.update(f);
  if (kind_of(i) == kind::boolean && j.contains("value")) j["value"] = j["value"].get<int64_t>() != 0;
  return j;
}

// ------------------------------------------------------------ checking

struct checked {
  std::optional<int64_t> value;
  unsigned status = MHD_HTTP_OK;
  std::string error;
};

checked refuse(unsigned status, std::string why) { return checked{std::nullopt, status, std::move(why)}; }

// The one place a written value is checked: integers are clamped to the
// camera's range and rounded to its step; booleans are true/false or 0/1;
// menu entries are given by name (in the one spelling rule) or number, and
// only those the camera offers are taken.
checked check_value(const zelvo_control_info &i, size_t field, const json &v, bool v4l2_numbering) {
  const zelvo_control_desc &d = *i.desc;
  const kind k = d.field_count == 1 ? kind_of(i) : kind::integer;
  if (k == kind::menu) {
    const std::vector<zelvo_control_value_name> menu = offered(i);
    std::optional<int64_t> want;
    if (v.is_string()) {
      for (const zelvo_control_value_name &e : menu)
        if (normalize(e.name) == normalize(v.get<std::string>())) want = e.value;
    } else if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      if (v4l2_numbering)
        want = n >= 0 && n < 4 ? std::optional<int64_t>(kAutoExposureBits[n]) : std::nullopt;
      else
        want = n;
      if (want && std::none_of(menu.begin(), menu.end(), [&](const auto &e) { return e.value == *want; }))
        want.reset();
    } else {
      return refuse(MHD_HTTP_BAD_REQUEST, std::string(d.name) + " takes a menu entry's name or number");
    }
    if (want) return checked{want, MHD_HTTP_OK, ""};
    std::string names;
    for (const zelvo_control_value_name &e : menu) names += (names.empty() ? "" : ", ") + std::string(e.name);
    return refuse(MHD_HTTP_UNPROCESSABLE_CONTENT,
                  std::string(d.name) + " does not offer " + v.dump() + "; it offers: " + names);
  }
  if (k == kind::boolean && v.is_boolean()) return checked{v.get<bool>() ? 1 : 0, MHD_HTTP_OK, ""};
  if (!v.is_number())
    return refuse(MHD_HTTP_BAD_REQUEST, std::string(d.name) + " takes a number" +
                                            (k == kind::boolean ? " or true/false" : ""));
  const double x = v.get<double>();
  if (!std::isfinite(x)) return refuse(MHD_HTTP_BAD_REQUEST, "not a finite number");
  const zelvo_control_field_desc &fd = d.fields[field];
  // What the field's type carries bounds the value when the camera gives no range.
  const double type_min = fd.is_signed ? -std::ldexp(1.0, fd.width * 8 - 1) : 0;
  const double type_max = std::ldexp(1.0, fd.width * 8 - (fd.is_signed ? 1 : 0)) - 1;
  const double lo = (i.answered & ZELVO_CONTROL_HAS_MIN) ? double(i.min[field]) : type_min;
  const double hi = (i.answered & ZELVO_CONTROL_HAS_MAX) ? double(i.max[field]) : type_max;
  double y = std::min(std::max(std::round(x), lo), hi);
  if ((i.answered & ZELVO_CONTROL_HAS_RES) && i.res[field] > 1) {
    const double step = double(i.res[field]);
    y = lo + std::round((y - lo) / step) * step;
    if (y > hi) y -= step;
  }
  return checked{int64_t(y), MHD_HTTP_OK, ""};
}

}  // namespace

api_answer list_controls(const zelvo::device_handle &cam) {
  json out = json::array();
  for (const zelvo_control_info &i : cam.controls(true))
    if (i.present && i.desc->entity != ZELVO_CONTROL_ENTITY_ENCODING_UNIT) out.push_back(control_json(cam, i));
  return {MHD_HTTP_OK, {{"controls", out}}};
}

api_answer get_control(const zelvo::device_handle &cam, const std::string &name) {
  const std::vector<zelvo_control_info> list = cam.controls(true);
  const std::optional<resolved> r = resolve(list, name);
  if (!r) return {MHD_HTTP_NOT_FOUND, {{"error", "the camera has no control \"" + name + "\""}}};
  return {MHD_HTTP_OK, control_json(cam, *r->info)};
}

api_answer put_control(const zelvo::device_handle &cam, const std::string &name, const std::string &body) {
  const std::vector<zelvo_control_info> list = cam.controls(true);
  const std::optional<resolved> r = resolve(list, name);
  if (!r) return {MHD_HTTP_NOT_FOUND, {{"error", "the camera has no control \"" + name + "\""}}};
  const zelvo_control_info &i = *r->info;
  const json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object())
    return {MHD_HTTP_BAD_REQUEST, {{"error", "the body must be a JSON object such as {\"value\": 10}"}}};
  if (readonly(i)) return {MHD_HTTP_FORBIDDEN, {{"error", std::string(i.desc->name) + " is read-only"}}};
  // Start from what the camera holds, so that one field can change alone.
  std::vector<int64_t> values;
  try {
    values = cam.get_control(i.desc->name);
  } catch (const zelvo::error &) {
    values.assign(i.desc->field_count, 0);
  }
  std::vector<std::pair<size_t, json>> wanted;
  if (req.contains("values")) {
    if (!req["values"].is_array() || req["values"].size() != i.desc->field_count)
      return {MHD_HTTP_BAD_REQUEST,
              {{"error", "\"values\" must be an array of " + std::to_string(i.desc->field_count) + " numbers"}}};
    for (size_t f = 0; f < i.desc->field_count; ++f) wanted.emplace_back(f, req["values"][f]);
  } else if (req.contains("value") && (i.desc->field_count == 1 || r->field >= 0)) {
    wanted.emplace_back(r->field >= 0 ? size_t(r->field) : 0, req["value"]);
  } else {
    return {MHD_HTTP_BAD_REQUEST, {{"error", i.desc->field_count == 1 ? "the body needs \"value\""
                                                                       : "the body needs \"values\", one per field"}}};
  }
  for (const auto &w : wanted) {
    const checked c = check_value(i, w.first, w.second, r->v4l2_numbering);
    if (!c.value) return {c.status, {{"error", c.error}}};
    values[w.first] = *c.value;
  }
  try {
    cam.set_control(i.desc->name, values);
  } catch (const zelvo::error &e) {
    const unsigned status = e.code() == ZELVO_ERROR_NO_DEVICE ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_CONFLICT;
    return {status, {{"error", std::string("the camera refused it: ") + e.what()}}};
  }
  // The write may change what governs others ("disabled"): read it afresh.
  zelvo_control_info after = i;
  try {
    after = cam.control_info(i.desc->name);
  } catch (const zelvo::error &) {
  }
  return {MHD_HTTP_OK, control_json(cam, after)};
}

}  // namespace zelvo_serve
