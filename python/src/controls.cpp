// Controls: the camera's controls by their table names, read and set
// through the library's discovery and by-name value calls.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <cstdlib>
#include <map>

#include <pybind11/eval.h>

#include "zelvo_py.h"

namespace zelvo_py {

namespace {

// One control the camera has, as the listing found it (its range and
// default were asked once, when the listing was made). Its GET_INFO bits are
// read again after an automatic mode that governs it changes.
struct ControlSnap {
  const zelvo_control_desc *desc = nullptr;  // the name it was asked by (a V4L2 alias row or the table's)
  uint8_t unit_id = 0;
  std::atomic<uint8_t> capabilities{0};
  std::atomic<uint32_t> answered{0};
  std::vector<int64_t> min, max, res, def;
};
using Snaps = std::vector<std::shared_ptr<ControlSnap>>;

std::shared_ptr<ControlSnap> snap_of(const zelvo_control_info &in) {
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
  return s;
}

// The table's row behind a name (its own, or the one a V4L2 name stands for).
const zelvo_control_desc *row_of(const zelvo_control_desc *d) { return d->alias_of ? d->alias_of : d; }

// A menu: one field of named codes, or the auto-exposure mode (one bit at a time).
bool is_menu(const zelvo_control_desc *d) {
  return d->field_count == 1 && d->value_names &&
         (!d->value_names_are_bits || std::string(row_of(d)->name) == "ae_mode");
}

// The Python type of a menu's value: an int that reads as its name. Never
// released: it must outlive every value, up to the interpreter's end.
py::object *g_menu_value = nullptr;

const char *const kMenuValueSource = R"py(
class MenuValue(int):
    """The value of a menu control: equal to its number, read as its name.

    ae.value == 1, str(ae.value) == "manual", ae.value.name == "manual".
    """
    def __new__(cls, value, name):
        self = super().__new__(cls, value)
        self.name = name
        return self

    @property
    def value(self):
        return int(self)

    def __str__(self):
        return self.name

    def __repr__(self):
        return "<MenuValue %s: %d>" % (self.name, int(self))
)py";

struct Control {
  std::shared_ptr<CameraCore> cam;
  std::shared_ptr<ControlSnap> snap;
  std::shared_ptr<Snaps> all;  // every listed control, for the refresh after an automatic mode changes

  const zelvo_control_desc *desc() const { return snap->desc; }
  size_t fields() const { return desc()->field_count; }

  py::object number(int64_t v) const {
    if (!is_menu(desc())) return py::int_(v);
    for (size_t i = 0; i < desc()->value_name_count; ++i)
      if (desc()->value_names[i].value == v) return (*g_menu_value)(v, desc()->value_names[i].name);
    return py::int_(v);
  }
  // One field: the value itself; several: a tuple in wire order.
  py::object pack(const std::vector<int64_t> &v) const {
    if (v.size() == 1) return number(v[0]);
    py::tuple t(v.size());
    for (size_t i = 0; i < v.size(); ++i) t[i] = py::int_(v[i]);
    return std::move(t);
  }
  py::object limit(uint32_t bit, const std::vector<int64_t> &v) const {
    return (snap->answered & bit) ? pack(v) : py::none();
  }

  int64_t named(const std::string &name) const {
    const zelvo_control_desc *d = desc();
    int64_t v = 0;
    if (zelvo_control_value_by_name(d->name, name.c_str(), &v) == ZELVO_SUCCESS) return v;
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
    const zelvo_control_desc *d = desc();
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
          err = zelvo_get_control_value(h, desc()->name, v.data(), v.size(), req);
        }))
      raise_closed();
    check(err, "zelvo_get_control_value");
    return v;
  }

  // Checked against the camera: integers clamped to its range and step, menu
  // values it does not offer and read-only controls refused. The governed
  // controls' GET_INFO is read again, so that "disabled" follows the mode.
  std::vector<int64_t> write(py::handle value) const {
    std::vector<int64_t> v = unpack(value), applied(v.size());
    zelvo_error err = ZELVO_SUCCESS;
    char why[256] = "";
    if (!locked_call(*cam, [&](zelvo_device_handle *h) {
          err = zelvo_apply_control_value(h, desc()->name, v.data(), v.size(), applied.data(), why, sizeof why);
          if (err == ZELVO_SUCCESS) refresh_governed(h);
        }))
      raise_closed();
    if (err != ZELVO_SUCCESS) raise_error(err, "zelvo_apply_control_value", why);
    return applied;
  }

  void refresh_governed(zelvo_device_handle *h) const {
    const char *const *governs = row_of(desc())->governs;
    for (const char *const *g = governs; g && *g; ++g)
      for (const std::shared_ptr<ControlSnap> &s : *all)
        if (std::string(row_of(s->desc)->name) == *g) {
          zelvo_control_info info;
          if (zelvo_get_control_info(h, *g, &info) != ZELVO_SUCCESS) continue;
          s->capabilities = info.capabilities;
          s->answered = (s->answered & ~uint32_t(ZELVO_CONTROL_HAS_INFO)) | (info.answered & ZELVO_CONTROL_HAS_INFO);
        }
  }

  // The named values the camera offers (all of them where it cannot say).
  py::dict offered_names() const {
    py::dict out;
    const zelvo_control_desc *d = desc();
    zelvo_control_value_name *values = nullptr;
    size_t n = 0;
    zelvo_error err = ZELVO_SUCCESS;
    if (!locked_call(*cam, [&](zelvo_device_handle *h) { err = zelvo_list_control_values(h, d->name, &values, &n); }))
      raise_closed();
    check(err, "zelvo_list_control_values");
    if (n == 0)
      for (size_t i = 0; i < d->value_name_count; ++i) out[py::str(d->value_names[i].name)] = d->value_names[i].value;
    for (size_t i = 0; i < n; ++i) out[py::str(values[i].name)] = values[i].value;
    std::free(values);
    return out;
  }

  py::tuple aliases() const {
    py::list out;
    size_t n = 0;
    const zelvo_control_desc *table = zelvo_control_aliases(&n);
    for (size_t i = 0; i < n; ++i)
      if (table[i].alias_of == row_of(desc())) out.append(table[i].name);
    return py::tuple(out);
  }

  // Without an answer to the info request the capabilities mean nothing, so readable, writable and
  // disabled all come out false then.
  bool cap(uint8_t bit) const { return (snap->answered & ZELVO_CONTROL_HAS_INFO) && (snap->capabilities & bit); }
};

// Status interrupts that report a control's new GET_INFO (attribute 1) update
// its state, so that "disabled" follows automatic modes the camera changes on
// its own. Runs on the library's event thread: only atomics are written.
void on_status(zelvo_status_origin origin, int event, int selector, int attribute, void *data, size_t len,
               void *user) {
  if (event != 0 || attribute != 0x01 || len < 1 || !data || !user) return;
  const zelvo_control_entity entity = origin == ZELVO_STATUS_ORIGIN_CAMERA_TERMINAL
                                          ? ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL
                                          : ZELVO_CONTROL_ENTITY_PROCESSING_UNIT;
  for (const std::shared_ptr<ControlSnap> &s : *static_cast<const Snaps *>(user))
    if (s->desc->entity == entity && s->desc->selector == selector) {
      s->capabilities = *static_cast<const uint8_t *>(data);
      s->answered |= ZELVO_CONTROL_HAS_INFO;
    }
}

struct Controls {
  std::shared_ptr<CameraCore> cam;
  std::shared_ptr<Snaps> list = std::make_shared<Snaps>();  // table order

  // A listed control by its name or V4L2 name, in the spelling rule.
  std::shared_ptr<ControlSnap> find(const std::string &name) const {
    const zelvo_control_desc *d = zelvo_find_control_desc(name.c_str());
    if (!d) return nullptr;
    for (auto &c : *list)
      if (c->desc == row_of(d)) return d == c->desc ? c : alias_snap(d);
    return nullptr;
  }
  // A V4L2 name asks the camera for its own field and numbering.
  std::shared_ptr<ControlSnap> alias_snap(const zelvo_control_desc *d) const {
    zelvo_control_info info;
    zelvo_error err = ZELVO_SUCCESS;
    if (!locked_call(*cam, [&](zelvo_device_handle *h) { err = zelvo_get_control_info(h, d->name, &info); }))
      raise_closed();
    check(err, "zelvo_get_control_info");
    return snap_of(info);
  }
  Control get(const std::string &name, bool attribute) const {
    if (auto c = find(name)) return Control{cam, c, list};
    std::string text = "the camera has no control '" + name + "'";
    if (attribute) throw py::attribute_error(text);
    throw py::key_error(text);
  }
  py::list names() const {
    py::list out;
    for (auto &c : *list) out.append(c->desc->name);
    return out;
  }
};

// Builds the repr from the snapshot alone, so printing a control causes no camera traffic.
// Unanswered limits are left out: the text has just 'min=0 max=255' when step and default did not
// come.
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
  Controls controls{cam};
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
          controls.list->push_back(snap_of(in));
        }
        std::free(infos);
        cam->status_listener = controls.list;
        zelvo_set_status_callback(h, on_status, controls.list.get());
      }))
    raise_closed();
  check(err, "zelvo_list_controls");
  return py::cast(std::move(controls));
}

void init_controls(py::module_ &m) {
  py::exec(kMenuValueSource, m.attr("__dict__"));
  g_menu_value = new py::object(m.attr("MenuValue"));
  py::class_<Control>(m, "Control", R"(One control of a camera.

value reads the current value from the camera and sets it when assigned
(an int, a tuple for controls of several fields, or a value name such as
'manual' where the control has names, without case, ' ', '-' and '_' alike).
A menu's value is a MenuValue: equal to its number, read as its name.
Values are checked against the camera: integers are clamped to its range and
rounded to its step (read value back for what it took); a menu value it does
not offer raises zelvo.Error (code -2) naming what it offers, a read-only
control AccessDeniedError. min, max, step and default are what the camera answered
when the controls were listed (None where it did not).)")
      .def_property_readonly("name", [](const Control &c) { return c.desc()->name; })
      .def_property_readonly("aliases", &Control::aliases,
                             "Its V4L2 names (e.g. ('auto_exposure',) for ae_mode); they reach it too.")
      .def_property(
          "value", [](const Control &c) { return c.pack(c.read(ZELVO_GET_CUR)); },
          [](const Control &c, py::object v) { c.write(v); },
          "The current value (reads and writes the camera; writes are checked against it).")
      .def_property_readonly("min", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_MIN, c.snap->min); })
      .def_property_readonly("max", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_MAX, c.snap->max); })
      .def_property_readonly("step", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_RES, c.snap->res); })
      .def_property_readonly("default", [](const Control &c) { return c.limit(ZELVO_CONTROL_HAS_DEF, c.snap->def); })
      .def_property_readonly(
          "fields",
          [](const Control &c) {
            py::list out;
            for (size_t i = 0; i < c.fields(); ++i) out.append(c.desc()->fields[i].name);
            return py::tuple(out);
          },
          "The names of the control's values, in order.")
      .def_property_readonly(
          "units",
          [](const Control &c) {
            py::list out;
            for (size_t i = 0; i < c.fields(); ++i) out.append(c.desc()->fields[i].unit);
            return py::tuple(out);
          },
          "The unit of each value ('' when unitless).")
      .def_property_readonly("value_names", &Control::offered_names,
                             "The names the camera offers, with their numbers, e.g. {'manual': 1, ...}; empty for "
                             "plain numbers.")
      .def_property_readonly("readable", [](const Control &c) { return c.cap(ZELVO_CONTROL_CAP_GET); })
      .def_property_readonly("writable", [](const Control &c) { return c.cap(ZELVO_CONTROL_CAP_SET); })
      .def_property_readonly("disabled", [](const Control &c) { return c.cap(ZELVO_CONTROL_CAP_DISABLED); },
                             "Disabled because an automatic mode is on.")
      .def_property_readonly("capabilities", [](const Control &c) { return c.snap->capabilities.load(); },
                             "The GET_INFO bits the camera answered.")
      .def_property_readonly("selector", [](const Control &c) { return c.desc()->selector; })
      .def_property_readonly("unit_id", [](const Control &c) { return c.snap->unit_id; })
      .def("__repr__", &describe);

  py::class_<Controls>(m, "Controls", R"(The controls a camera has, by name.

    cam.controls.brightness.value = 120
    cam.controls["exposure_abs"].max
    cam.controls["exposure_time_absolute"]   # V4L2 names too
    "zoom_abs" in cam.controls
    list(cam.controls)            # the names

Only the controls the camera has are present; others raise AttributeError
(attribute access) or KeyError (item access).)")
      .def("__getattr__", [](const Controls &c, const std::string &name) { return c.get(name, true); })
      .def("__getitem__", [](const Controls &c, py::object name) { return c.get(str_arg(name, "a control name"), false); })
      .def("__contains__", [](const Controls &c, py::object name) {
        if (!py::isinstance<py::str>(name)) return false;
        const zelvo_control_desc *d = zelvo_find_control_desc(name.cast<std::string>().c_str());
        for (auto &s : *c.list)
          if (d && s->desc == row_of(d)) return true;
        return false;
      })
      .def("__len__", [](const Controls &c) { return c.list->size(); })
      .def("__iter__", [](const Controls &c) { return py::iter(c.names()); })
      .def("keys", &Controls::names)
      .def("values",
           [](const Controls &c) {
             py::list out;
             for (auto &s : *c.list) out.append(py::cast(Control{c.cam, s, c.list}));
             return out;
           })
      .def("items",
           [](const Controls &c) {
             py::list out;
             for (auto &s : *c.list) out.append(py::make_tuple(s->desc->name, py::cast(Control{c.cam, s, c.list})));
             return out;
           })
      .def("__dir__", [](const Controls &c) { return c.names(); })
      .def("__repr__", [](const Controls &c) {
        std::string text = "<zelvo.Controls";
        for (auto &s : *c.list) text += std::string(" ") + s->desc->name;
        return text + ">";
      });
}

}  // namespace zelvo_py
