// The module itself: its exception classes, the format names and the
// initialisation of the other parts.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <unistd.h>

#include <cstring>

#include "zelvo_py.h"

namespace zelvo_py {

namespace {

// The classes, made once at import and kept for the life of the process.
struct error_classes {
  py::object base, no_device, busy, access, timeout, not_supported, invalid_mode;
};
// Allocated once by init_errors and never deleted: destroying Python objects during static
// destruction, after the interpreter has shut down, would be invalid. raise_error dereferences it
// without a test, so init_errors must have run first.
error_classes *g_errors = nullptr;

// Some classes have a builtin exception as second base, so a plain `except ValueError` catches
// InvalidModeError too. The builtins are reached through _builtins because this code defines its
// own TimeoutError in the same namespace.
const char *const kErrorsSource = R"py(
import builtins as _builtins

class Error(Exception):
    """A libzelvo call failed.

    code:    the zelvo_error code (a negative int, e.g. -4 for no device)
    message: the library's words for it (zelvo_strerror)
    str(e) reads like "zelvo_open: Access denied (-3)".
    """
    code = None
    message = None

class NoDeviceError(Error):
    """No camera matches, or the camera went away (ZELVO_ERROR_NO_DEVICE)."""

class BusyError(Error):
    """The camera or its interface is in use (ZELVO_ERROR_BUSY)."""

class AccessDeniedError(Error, _builtins.PermissionError):
    """No permission to open the camera's USB device node (ZELVO_ERROR_ACCESS)."""

class TimeoutError(Error, _builtins.TimeoutError):
    """Nothing arrived in time (ZELVO_ERROR_TIMEOUT)."""

class NotSupportedError(Error):
    """The camera or the frame format does not offer this (ZELVO_ERROR_NOT_SUPPORTED)."""

class InvalidModeError(Error, _builtins.ValueError):
    """No stream mode matches the format, size and rate asked for (ZELVO_ERROR_INVALID_MODE)."""

del _builtins
)py";

}  // namespace

void set_error(zelvo_error code, const std::string &where, const std::string &detail) {
  py::object cls = g_errors->base;
  switch (code) {
    case ZELVO_ERROR_NO_DEVICE: cls = g_errors->no_device; break;
    case ZELVO_ERROR_BUSY: cls = g_errors->busy; break;
    case ZELVO_ERROR_ACCESS: cls = g_errors->access; break;
    case ZELVO_ERROR_TIMEOUT: cls = g_errors->timeout; break;
    case ZELVO_ERROR_NOT_SUPPORTED: cls = g_errors->not_supported; break;
    case ZELVO_ERROR_INVALID_MODE: cls = g_errors->invalid_mode; break;
    default: break;
  }
  const char *words = zelvo_strerror(code);
  std::string text = where + ": " + words + " (" + std::to_string(int(code)) + ")";
  if (!detail.empty()) text += "; " + detail;
  // One argument only: the OSError mixins would read more as errno and strerror.
  py::object exc = cls(text);
  exc.attr("code") = int(code);
  exc.attr("message") = words;
  PyErr_SetObject(cls.ptr(), exc.ptr());
}

void raise_error(zelvo_error code, const std::string &where, const std::string &detail) {
  set_error(code, where, detail);
  throw py::error_already_set();
}

const char *format_name(zelvo_frame_format format) {
  size_t count = 0;
  const zelvo_format_info *rows = zelvo_format_infos(&count);
  return unsigned(format) < count ? rows[format].name : "unknown";
}

// The short names only, as FORMATS lists them; the aliases that command lines
// take are not.
int format_from_name(const std::string &name) {
  const zelvo_format_info *row = zelvo_format_info_by_name(name.c_str());
  return row && name == row->name ? int(row->frame_format) : -1;
}

std::string format_names() {
  size_t count = 0;
  const zelvo_format_info *rows = zelvo_format_infos(&count);
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (out.empty() ? "" : ", ") + std::string(rows[i].name);
  return out;
}

void park_until_exit() {
  for (;;) pause();
}

void init_errors(py::module_ &m) {
  // Runs in the module's own namespace, which makes the classes attributes of the module; the
  // lookups below depend on that.
  py::exec(kErrorsSource, m.attr("__dict__"));
  g_errors = new error_classes{m.attr("Error"),         m.attr("NoDeviceError"),    m.attr("BusyError"),
                               m.attr("AccessDeniedError"), m.attr("TimeoutError"), m.attr("NotSupportedError"),
                               m.attr("InvalidModeError")};
}

}  // namespace zelvo_py

// The compiled core of the zelvo package, which re-exports it.
PYBIND11_MODULE(_zelvo, m) {
  m.doc() = R"(USB Video Class cameras from Python, over libzelvo.

    import zelvo
    for info in zelvo.list_cameras():
        print(info)
    with zelvo.Camera(index=0) as cam:
        print(cam.formats)
        if "brightness" in cam.controls:
            cam.controls.brightness.value = 100
        with cam.stream(format="yuyv", width=640, height=480, fps=30) as stream:
            for frame in stream:
                rgb = frame.to_rgb()       # numpy (H, W, 3) uint8
                break

Frames are numpy-friendly: frame.data is a memoryview of the bytes,
frame.to_numpy() a view of them, frame.to_rgb() a new RGB array.
Failures raise zelvo.Error or one of its subclasses.)";
  // numpy's C API now, with the import lock free: imported lazily by the
  // first conversion, it deadlocks two threads converting at once (one
  // imports numpy inside pybind11's static initialiser without the GIL, the
  // other waits on that initialiser holding the GIL).
  pybind11::detail::npy_api::get();
  zelvo_py::init_errors(m);
  zelvo_py::init_frames(m);
  zelvo_py::init_controls(m);
  zelvo_py::init_streams(m);
  zelvo_py::init_cameras(m);
  pybind11::list names;
  for (int i = 0; i < ZELVO_FRAME_FORMAT_COUNT; ++i) names.append(zelvo_py::format_name(zelvo_frame_format(i)));
  m.attr("FORMATS") = pybind11::tuple(names);
  m.attr("FRAME_FLAG_ERROR") = ZELVO_FRAME_FLAG_ERROR;
  m.attr("FRAME_FLAG_INCOMPLETE") = ZELVO_FRAME_FLAG_INCOMPLETE;
  m.attr("FRAME_FLAG_CAPTURE_TIME") = ZELVO_FRAME_FLAG_CAPTURE_TIME;
  m.attr("FRAME_FLAG_PTS") = ZELVO_FRAME_FLAG_PTS;
  // The loaded library's version, not the headers': the two may differ.
  m.attr("__version__") = zelvo_version();
}
