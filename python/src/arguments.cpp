// Arguments checked as Python would check them, with messages that name
// the argument, instead of pybind11's casts (whose errors speak of C++ types).
#include <cmath>

#include "zelvo_py.h"

namespace zelvo_py {

namespace {

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

[[noreturn]] void wrong_type(py::handle value, const char *name, const char *wanted) {
  throw py::type_error(std::string(name) + " must be " + wanted + ", not " + type_name(value));
}

}  // namespace

// Both bounds are inclusive. Bools are refused explicitly because Python's bool is a subclass of
// int and would otherwise pass the index check.
long long int_arg(py::handle value, const char *name, long long min, long long max) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) wrong_type(value, name, "an int");
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a legal value and the error mark, so only a pending Python exception tells them
  // apart.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // On overflow v is -1, which may lie inside the range: 2**70 checked against the full 64-bit
  // range is caught by the flag alone.
  if (overflow || v < min || v > max)
    throw py::value_error(std::string(name) + " must be from " + std::to_string(min) + " to " + std::to_string(max) +
                          ", not " + std::string(py::str(index)));
  return v;
}

bool bool_arg(py::handle value, const char *name) {
  if (!PyBool_Check(value.ptr())) wrong_type(value, name, "a bool");
  return value.ptr() == Py_True;
}

double number_arg(py::handle value, const char *name) {
  if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                                     py::hasattr(value, "__float__")))
    wrong_type(value, name, "a number");
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // Only nan is stopped here; infinities go through to the caller.
  if (std::isnan(v)) throw py::value_error(std::string(name) + " must be a number, not nan");
  return v;
}

std::string str_arg(py::handle value, const char *name) {
  if (!py::isinstance<py::str>(value)) wrong_type(value, name, "a str");
  return value.cast<std::string>();
}

// The interval is in 100 ns units, so 1e9 / interval is a hundred times the rate, and rounding
// there keeps two decimals: 333333 gives 3000.003, then 3000, then 30.0. Zero gives 0.0 instead of
// a division by zero.
double nominal_fps(uint32_t interval) { return interval ? std::round(1e9 / interval) / 100.0 : 0.0; }

}  // namespace zelvo_py
