// Controls: the camera's controls by their table names, read and set
// through the library's discovery and by-name value calls.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "zelvo_py.h"

namespace zelvo_py {

namespace {

// One control the camera has, as the listing found it (its range and
// default were asked once, when the listing was made).
struct ControlSnap {
  const zelvo_control_desc *desc = nullptr;
  uint8_t unit_id = 0, capabilities = 0;
  uint32_t answered = 0;
  std::vector<int64_t> min, max, res, def;
};

struct Control {
  std::shared_ptr<CameraCore> cam;
  std::shared_ptr<const ControlSnap> snap;

  size_t fields() const { return snap->desc->field_count; }

  // One field: a plain int; several: a tuple in wire order.
  py::object pack(const std::vector<int64_t> &v) const {
    if (v.size() == 1) return py::int_(v[0]);
    py::tuple t(v.size());
    for (size_t i = 0; i < v.size(); ++i) t[i] = py::int_(v[i]);
    return std::move(t);
  }
  py::object limit(uint32_t bit, const std::vector<int64_t> &v) const {
    return (snap->answered & bit) ? pack(v) : py::none();
  }

  int64_t named(const std::string &name) const {
    const zelvo_control_desc *d = snap->desc;
    for (size_t i = 0; i < d->value_name_count; ++i)
      if (name == d->value_names[i].name) return d->value_names[i].value;
    std::string known;
    for (size_t i = 0; i < d->value_name_count; ++i) known += (i ? ", " : "") + std::string(d->value_names[i].name);
    throw py::value_error("'" + name + "' is not a value of " + d->name + (known.empty() ? "" : "; known: " + known));
  }

  // One value: an int (a bool and numpy's integers too) or a value name.
  int64_t one(py::handle item) const {
    if (py::isinstance<py::str>(item)) return named(item.cast<std::string>());
    if (PyBool_Check(item.ptr())) return item.ptr() == Py_True;
    if (!PyIndex_Check(item.ptr())) not_a_value(item);
    return int64_t(int_arg(item, snap->desc->name, INT64_MIN, INT64_MAX));
  }
  [[noreturn]] void not_a_value(py::handle value) const {
    throw py::type_error(std::string(snap->desc->name) + " takes an int, a value name or a sequence of them, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }

  // An int, a value name, a list of bit names (for a bitmap), or a sequence
  // of one value per field.
  std::vector<int64_t> unpack(py::handle value) const {
    const zelvo_control_desc *d = snap->desc;
    if (py::isinstance<py::str>(value)) return {named(value.cast<std::string>())};
    if (PyIndex_Check(value.ptr())) {
      if (fields() != 1) throw py::value_error(std::string(d->name) + " takes " + std::to_string(fields()) + " values");
      return {one(value)};
    }
    if (!py::isinstance<py::sequence>(value)) not_a_value(value);
    if (d->value_names_are_bits && fields() == 1) {
      int64_t bits = 0;
      for (py::handle item : value) bits |= one(item);
      return {bits};
    }
    std::vector<int64_t> out;
    for (py::handle item : value) out.push_back(one(item));
    if (out.size() != fields())
      throw py::value_error(std::string(d->name) + " takes " + std::to_string(fields()) + " values, not " +
                            std::to_string(out.size()));
    return out;
  }

  std::vector<int64_t> read(zelvo_req_code req) const {
    std::vector<int64_t> v(fields());
    zelvo_error err = ZELVO_SUCCESS;
    if (!locked_call(*cam, [&](zelvo_device_handle *h) {
          err = zelvo_get_control_value(h, snap->desc->name, v.data(), v.size(), req);
        }))
      raise_closed();
    check(err, "zelvo_get_control_value");
    return v;
  }

  void write(py::handle value) const {
    std::vector<int64_t> v = unpack(value);
    zelvo_error err = ZELVO_SUCCESS;
    if (!locked_call(*cam, [&](zelvo_device_handle *h) {
          err = zelvo_set_control_value(h, snap->desc->name, v.data(), v.size());
        }))
      raise_closed();
    check(err, "zelvo_set_control_value");
  }

  bool cap(uint8_t bit) const { return (snap->answered & ZELVO_CONTROL_HAS_INFO) && (snap->capabilities & bit); }
};

struct Controls {
  std::shared_ptr<CameraCore> cam;
  std::vector<std::shared_ptr<const ControlSnap>> list;  // table order

  const std::shared_ptr<const ControlSnap> *find(const std::string &name) const {
    for (auto &c : list)
      if (name == c->desc->name) return &c;
    return nullptr;
  }
  Control get(const std::string &name, bool attribute) const {
    if (auto *c = find(name)) return Control{cam, *c};
    std::string text = "the camera has no control '" + name + "'";
    if (attribute) throw py::attribute_error(text);
    throw py::key_error(text);
  }
  py::list names() const {
    py::list out;
    for (auto &c : list) out.append(c->desc->name);
    return out;
  }
};

std::string describe(const Control &c) {
  std::string text = std::string("<zelvo.Control ") + c.snap->desc->name;
  auto part = [&](const char *label, uint32_t bit, const std::vector<int64_t> &v) {
    if (!(c.snap->answered & bit)) return;
    text += std::string(" ") + label + "=";
    for (size_t i = 0; i < v.size(); ++i) text += (i ? "," : "") + std::to_string(v[i]);
  };
  part("min", ZELVO_CONTROL_HAS_MIN, c.snap->min);
  part("max", ZELVO_CONTROL_HAS_MAX, c.snap->max);
  part("step", ZELVO_CONTROL_HAS_RES, c.snap->res);
  part("default", ZELVO_CONTROL_HAS_DEF, c.snap->def);
  return text + ">";
}

}  // namespace

py::object make_controls(std::shared_ptr<CameraCore> cam) {
  Controls controls{cam, {}};
  zelvo_error err = ZELVO_SUCCESS;
  if (!locked_call(*cam, [&](zelvo_device_handle *h) {
        zelvo_control_info *infos = nullptr;
        size_t count = 0;
        err = zelvo_list_controls(h, 1, &infos, &count);
        if (err != ZELVO_SUCCESS) return;
        for (size_t i = 0; i < count; ++i) {
          const zelvo_control_info &in = infos[i];
          if (!in.present || !in.desc) continue;
          // Controls of the interface itself have no bitmap to advertise them:
          // the camera has one when it answers for it.
          if (in.desc->entity == ZELVO_CONTROL_ENTITY_INTERFACE && !in.answered) continue;
          auto s = std::make_shared<ControlSnap>();
          s->desc = in.desc;
          s->unit_id = in.unit_id;
          s->capabilities = in.capabilities;
          s->answered = in.answered;
          const size_t n = std::min<size_t>(in.desc->field_count, ZELVO_CONTROL_MAX_FIELDS);
          s->min.assign(in.min, in.min + n);
          s->max.assign(in.max, in.max + n);
          s->res.assign(in.res, in.res + n);
          s->def.assign(in.def, in.def + n);
          controls.list.push_back(std::move(s));
        }
        std::free(infos);
      }))
    raise_closed();
  check(err, "zelvo_list_controls");
  return py::cast(std::move(controls));
}

void init_controls(py::module_ &m) {
  py::class_<Control>(m, "Control", R"(One control of a camera.

value reads the current value from the camera and sets it when assigned
(an int, a tuple for controls of several fields, or a value name such as
'manual' where the control has names). min, max, step and default are what
the camera answered when the controls were listed (None where it did not).)")
      .def_property_readonly("name", [](const Control &c) { return c.snap->desc->name; })
      .def_property(
          "value", [](const Control &c) { return c.pack(c.read(ZELVO_GET_CUR)); },
          [](const Control &c, py::object v) { c.write(v); }, "The current value (reads and writes the camera).")
      .def_property_readonly("min", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_MIN, c.snap->min); })
      .def_property_readonly("max", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_MAX, c.snap->max); })
      .def_property_readonly("step", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_RES, c.snap->res); })
      .def_property_readonly("default", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_DEF, c.snap->def); })
      .def_property_readonly(
          "fields",
          [](const Control &c) {
            py::list out;
            for (size_t i = 0; i < c.fields(); ++i) out.append(c.snap->desc->fields[i].name);
            return py::tuple(out);
          },
          "The names of the control's values, in order.")
      .def_property_readonly(
          "units",
          [](const Control &c) {
            py::list out;
            for (size_t i = 0; i < c.fields(); ++i) out.append(c.snap->desc->fields[i].unit);
            return py::tuple(out);
          },
          "The unit of each value ('' when unitless).")
      .def_property_readonly(
          "value_names",
          [](const Control &c) {
            py::dict out;
            const zelvo_control_desc *d = c.snap->desc;
            for (size_t i = 0; i < d->value_name_count; ++i) out[py::str(d->value_names[i].name)] = d->value_names[i].value;
            return out;
          },
          "Names of the control's codes (or bits), e.g. {'manual': 1, ...}; empty for plain numbers.")
      .def_property_readonly("readable", [](const Control &c) { return c.cap(ZELVO_CONTROL_CAP_GET); })
      .def_property_readonly("writable", [](const Control &c) { return c.cap(ZELVO_CONTROL_CAP_SET); })
      .def_property_readonly("disabled", [](const Control &c) { return c.cap(ZELVO_CONTROL_CAP_DISABLED); },
                             "Disabled because an automatic mode is on.")
      .def_property_readonly("capabilities", [](const Control &c) { return c.snap->capabilities; },
                             "The GET_INFO bits the camera answered.")
      .def_property_readonly("selector", [](const Control &c) { return c.snap->desc->selector; })
      .def_property_readonly("unit_id", [](const Control &c) { return c.snap->unit_id; })
      .def("__repr__", &describe);

  py::class_<Controls>(m, "Controls", R"(The controls a camera has, by name.

    cam.controls.brightness.value = 120
    cam.controls["exposure_abs"].max
    "zoom_abs" in cam.controls
    list(cam.controls)            # the names

Only the controls the camera has are present; others raise AttributeError
(attribute access) or KeyError (item access).)")
      .def("__getattr__", [](const Controls &c, const std::string &name) { return c.get(name, true); })
      .def("__getitem__", [](const Controls &c, py::object name) { return c.get(str_arg(name, "a control name"), false); })
      .def("__contains__", [](const Controls &c, py::object name) {
        return py::isinstance<py::str>(name) && c.find(name.cast<std::string>()) != nullptr;
      })
      .def("__len__", [](const Controls &c) { return c.list.size(); })
      .def("__iter__", [](const Controls &c) { return py::iter(c.names()); })
      .def("keys", &Controls::names)
      .def("values",
           [](const Controls &c) {
             py::list out;
             for (auto &s : c.list) out.append(py::cast(Control{c.cam, s}));
             return out;
           })
      .def("items",
           [](const Controls &c) {
             py::list out;
             for (auto &s : c.list) out.append(py::make_tuple(s->desc->name, py::cast(Control{c.cam, s})));
             return out;
           })
      .def("__dir__", [](const Controls &c) { return c.names(); })
      .def("__repr__", [](const Controls &c) {
        std::string text = "<zelvo.Controls";
        for (auto &s : c.list) text += std::string(" ") + s->desc->name;
        return text + ">";
      });
}

}  // namespace zelvo_py
