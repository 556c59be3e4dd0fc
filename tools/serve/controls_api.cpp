#include "controls_api.h"

#include <microhttpd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zelvo_serve {

using nlohmann::json;

namespace {

// ------------------------------------------------------------ kinds

// The V4L2 name of a control (or of one of its fields), or null.
const char *v4l2_name_of(const zelvo_control_desc *d, int field) {
  size_t n = 0;
  const zelvo_control_desc *aliases = zelvo_control_aliases(&n);
  for (size_t i = 0; i < n; ++i)
    if (aliases[i].alias_of == d && aliases[i].alias_field == field) return aliases[i].name;
  return nullptr;
}

bool readonly(const zelvo_control_info &i) {
  return i.desc->read_only || ((i.answered & ZELVO_CONTROL_HAS_INFO) && !(i.capabilities & ZELVO_CONTROL_CAP_SET));
}

bool has_range(const zelvo_control_info &i) {
  return (i.answered & ZELVO_CONTROL_HAS_MIN) && (i.answered & ZELVO_CONTROL_HAS_MAX);
}

enum class kind { integer, boolean, menu, compound };

// The entries of a menu that the camera offers; empty for no menu.
std::vector<zelvo_control_value_name> offered(const zelvo::device_handle &cam, const zelvo_control_desc &d) {
  zelvo_control_value_name *values = nullptr;
  size_t n = 0;
  if (zelvo_list_control_values(cam.get(), d.name, &values, &n) != ZELVO_SUCCESS) return {};
  std::vector<zelvo_control_value_name> out(values, values + n);
  std::free(values);
  return out;
}

kind kind_of(const zelvo_control_info &i, bool menu) {
  if (i.desc->field_count != 1) return kind::compound;
  if (menu) return kind::menu;
  if (!i.desc->value_names && has_range(i) && i.min[0] == 0 && i.max[0] == 1) return kind::boolean;
  return kind::integer;
}

// ------------------------------------------------------------ reading

json field_json(const zelvo_control_info &i, size_t f, const std::vector<int64_t> &cur) {
  json j = {{"name", i.desc->fields[f].name}, {"unit", i.desc->fields[f].unit}};
  if (const char *v = v4l2_name_of(i.desc, int(f)); v && i.desc->field_count > 1) j["v4l2_name"] = v;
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
  const std::vector<zelvo_control_value_name> menu = offered(cam, d);
  const kind k = kind_of(i, !menu.empty());
  json j = {{"name", d.name},
            {"readonly", readonly(i)},
            {"disabled", (i.answered & ZELVO_CONTROL_HAS_INFO) && (i.capabilities & ZELVO_CONTROL_CAP_DISABLED) != 0}};
  if (const char *v = v4l2_name_of(&d, -1)) j["v4l2_name"] = v;
  if (d.alias_of) j["alias_of"] = d.alias_of->name;
  if (k == kind::compound) {
    j["type"] = "compound";
    j["fields"] = json::array();
    for (size_t f = 0; f < d.field_count; ++f) j["fields"].push_back(field_json(i, f, cur));
    return j;
  }
  json f = field_json(i, 0, cur);
  f.erase("name");
  j.update(f);
  j["type"] = k == kind::menu ? "menu" : k == kind::boolean ? "boolean" : "integer";
  if (k == kind::menu) {
    j.erase("step");  // for auto exposure, the bitmap of its modes
    j["menu"] = json::array();
    for (const zelvo_control_value_name &v : menu) {
      j["menu"].push_back({{"value", v.value}, {"name", v.name}});
      if (!cur.empty() && cur[0] == v.value) j["value_name"] = v.name;
    }
  }
  if (k == kind::boolean && j.contains("value")) j["value"] = j["value"].get<int64_t>() != 0;
  return j;
}

// ------------------------------------------------------------ writing

struct number {
  std::optional<int64_t> value;
  unsigned status = MHD_HTTP_OK;
  std::string error;
};

// A JSON value as the number the library's checked write takes: a menu
// entry's name in the library's spelling rule, true/false, or a number
// (rounded, and held within what the field's type carries, so that the
// camera's range then clamps it). The range, the step and what a menu
// offers are checked by the library.
number to_number(const zelvo_control_desc &d, size_t field, const json &v) {
  if (v.is_string()) {
    if (!d.value_names && !(d.alias_of && d.alias_of->value_names))
      return {std::nullopt, MHD_HTTP_BAD_REQUEST, std::string(d.name) + " takes a number"};
    int64_t n = 0;
    if (zelvo_control_value_by_name(d.name, v.get<std::string>().c_str(), &n) == ZELVO_SUCCESS) return {n, MHD_HTTP_OK, ""};
    return {std::nullopt, MHD_HTTP_UNPROCESSABLE_CONTENT,
            std::string(d.name) + " has no value named " + v.dump()};
  }
  if (v.is_boolean()) return {v.get<bool>() ? 1 : 0, MHD_HTTP_OK, ""};
  if (!v.is_number()) return {std::nullopt, MHD_HTTP_BAD_REQUEST, std::string(d.name) + " takes a number or a name"};
  const double x = v.get<double>();
  if (!std::isfinite(x)) return {std::nullopt, MHD_HTTP_BAD_REQUEST, "not a finite number"};
  const zelvo_control_field_desc &fd = d.fields[field];
  const double lo = fd.is_signed ? -std::ldexp(1.0, fd.width * 8 - 1) : 0;
  const double hi = std::min(std::ldexp(1.0, fd.width * 8 - (fd.is_signed ? 1 : 0)) - 1, 9.2e18);
  return {int64_t(std::min(std::max(std::round(x), lo), hi)), MHD_HTTP_OK, ""};
}

api_answer error_answer(unsigned status, const std::string &message) { return {status, {{"error", message}}}; }

// The control by name (its own or V4L2's), as this camera has it.
std::optional<zelvo_control_info> find(const zelvo::device_handle &cam, const std::string &name, api_answer *why) {
  zelvo_control_info info{};
  const zelvo_error e = zelvo_get_control_info(cam.get(), name.c_str(), &info);
  if (e == ZELVO_SUCCESS) return info;
  if (e == ZELVO_ERROR_NOT_FOUND || e == ZELVO_ERROR_NOT_SUPPORTED)
    *why = error_answer(MHD_HTTP_NOT_FOUND, "the camera has no control \"" + name + "\"");
  else
    throw zelvo::error(e, "zelvo_get_control_info(" + name + ")");
  return std::nullopt;
}

}  // namespace

api_answer list_controls(const zelvo::device_handle &cam) {
  json out = json::array();
  for (const zelvo_control_info &i : cam.controls(true))
    if (i.present && i.desc->entity != ZELVO_CONTROL_ENTITY_ENCODING_UNIT) out.push_back(control_json(cam, i));
  return {MHD_HTTP_OK, {{"controls", out}}};
}

api_answer get_control(const zelvo::device_handle &cam, const std::string &name) {
  api_answer why{};
  const std::optional<zelvo_control_info> i = find(cam, name, &why);
  return i ? api_answer{MHD_HTTP_OK, control_json(cam, *i)} : why;
}

api_answer put_control(const zelvo::device_handle &cam, const std::string &name, const std::string &body) {
  api_answer why{};
  const std::optional<zelvo_control_info> i = find(cam, name, &why);
  if (!i) return why;
  const zelvo_control_desc &d = *i->desc;
  const json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object())
    return error_answer(MHD_HTTP_BAD_REQUEST, "the body must be a JSON object such as {\"value\": 10}");
  if (readonly(*i)) return error_answer(MHD_HTTP_FORBIDDEN, std::string(d.name) + " is read-only");
  std::vector<json> given;
  if (req.contains("values") && req["values"].is_array() && req["values"].size() == d.field_count)
    given.assign(req["values"].begin(), req["values"].end());
  else if (req.contains("value") && d.field_count == 1)
    given.push_back(req["value"]);
  else
    return error_answer(MHD_HTTP_BAD_REQUEST, d.field_count == 1 ? "the body needs \"value\""
                                                                 : "the body needs \"values\": an array of " +
                                                                       std::to_string(d.field_count) + " numbers");
  std::vector<int64_t> values;
  for (size_t f = 0; f < given.size(); ++f) {
    const number n = to_number(d, f, given[f]);
    if (!n.value) return error_answer(n.status, n.error);
    values.push_back(*n.value);
  }
  std::vector<int64_t> applied(values.size());
  char message[512] = "";
  const zelvo_error e =
      zelvo_apply_control_value(cam.get(), d.name, values.data(), values.size(), applied.data(), message, sizeof message);
  if (e == ZELVO_ERROR_INVALID_PARAM) return error_answer(MHD_HTTP_UNPROCESSABLE_CONTENT, message);
  if (e == ZELVO_ERROR_ACCESS) return error_answer(MHD_HTTP_FORBIDDEN, message);
  if (e == ZELVO_ERROR_PIPE) return error_answer(MHD_HTTP_CONFLICT, std::string(d.name) + ": the camera refused it");
  if (e != ZELVO_SUCCESS) throw zelvo::error(e, "zelvo_apply_control_value(" + name + ")");
  // A write may change what governs others ("disabled"): read it afresh.
  api_answer after{};
  const std::optional<zelvo_control_info> now = find(cam, name, &after);
  json j = control_json(cam, now ? *now : *i);
  j["applied"] = applied;
  return {MHD_HTTP_OK, j};
}

}  // namespace zelvo_serve
