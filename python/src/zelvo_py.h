// Pieces the sources of the Python module share: errors raised as the
// module's exception classes, format names, the open camera every object
// hangs on, and the frame pool that streams and frames exchange buffers with.
#pragma once

#include <cxxabi.h>
#include <libzelvo/libzelvo.h>
#include <libzelvo/zelvo.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zelvo_py {

namespace py = pybind11;

// Runs fn() with the GIL released and takes the GIL back afterwards, unless
// the interpreter has begun to finalise. Taking it then ends the thread with
// pthread_exit (a daemon thread waiting for frames at exit): its unwinding
// aborts the process when it leaves a destructor, as pybind11's
// gil_scoped_release would take the GIL, so here it is taken back in plain
// code, and a thread that comes back during finalisation is parked instead
// until the process ends. fn() must return with no lock of ours held.
[[noreturn]] void park_until_exit();
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}
inline void take_gil_back(PyThreadState *state) {
  if (finalizing()) park_until_exit();
  PyEval_RestoreThread(state);
}
template <class Fn>
decltype(auto) without_gil(Fn &&fn) {
  PyThreadState *state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      take_gil_back(state);
    } else {
      auto result = fn();
      take_gil_back(state);
      return result;
    }
  } catch (abi::__forced_unwind &) {
    throw;  // the thread ends inside take_gil_back: nothing to take back
  } catch (...) {
    take_gil_back(state);
    throw;
  }
}

// Arguments as a Python user gives them. An integer is an int or anything
// with __index__ (numpy's integers), not a bool or a float; a number is an
// int or a float (numpy's too). Anything else raises TypeError, and a value
// outside [min, max] ValueError, each naming the argument:
// "width must be an int, not str".
long long int_arg(py::handle value, const char *name, long long min, long long max);
double number_arg(py::handle value, const char *name);
std::string str_arg(py::handle value, const char *name);
bool bool_arg(py::handle value, const char *name);  // True or False only
// A rate for people: 1e7 / interval to the hundredth (30.0, 29.97).
double nominal_fps(uint32_t interval);

// Raises the zelvo.Error subclass for `code`, with `.code` and `.message`
// set and "<where>: <message> (<code>)" as its text; set_error() makes it
// the pending Python error.
void set_error(zelvo_error code, const std::string &where, const std::string &detail = {});
[[noreturn]] void raise_error(zelvo_error code, const std::string &where, const std::string &detail = {});
// Throws unless `code` is success.
inline void check(zelvo_error code, const char *where) {
  if (code != ZELVO_SUCCESS) raise_error(code, where);
}

// "yuyv", "mjpeg", ... for a frame format, and back (-1 for an unknown name).
const char *format_name(zelvo_frame_format format);
int format_from_name(const std::string &name);
std::string format_names();  // every accepted name, for error messages

// An open camera: the C++ layer's open device, which holds the device and
// the library context it was opened in. Streams keep it alive, so that
// objects may go in any order; close() stops the streams still running first.
struct StreamCore;
void stream_close_locked(StreamCore &s);  // with the camera's lock held, without the GIL
struct CameraCore {
  std::optional<zelvo::device_handle> handle;  // empty once closed
  std::recursive_mutex mu;  // guards `streams` and the handle against a close racing an open
  std::vector<std::weak_ptr<StreamCore>> streams;
  // What the status callback reads (the controls' state): released with the
  // core, after the handle has closed and no callback can come.
  std::shared_ptr<void> status_listener;

  ~CameraCore();
  void close();  // call without the GIL
  zelvo_device_handle *devh() const;  // null once closed
};

// Frame records recycled between the stream that fills them and the Python
// frames that hold them: a steady stream reuses the same few buffers instead
// of allocating one per frame. Lives as long as the last frame or stream.
class FramePool {
 public:
  explicit FramePool(size_t keep) : keep_(keep) {}
  ~FramePool();
  zelvo_frame *take();          // nullptr when out of memory
  void give(zelvo_frame *frame);
 private:
  std::mutex mu_;
  std::vector<zelvo_frame *> free_;
  size_t keep_;
};

// A frame handed to Python: a copy in a record of a FramePool, which goes
// back to the pool, or a frame lent by the library (zelvo_stream_keep_frame,
// no copy), whose buffer goes back to the stream's pool when the last of the
// Frame and its numpy views lets go of `lease`.
struct FrameHolder {
  zelvo_frame *frame = nullptr;
  std::shared_ptr<FramePool> pool;
  std::shared_ptr<zelvo_frame> lease;  // lent frames only
  bool exported = false;  // the buffer protocol handed out its bytes: they stay until the Frame goes
  bool released = false;  // release() or the end of a `with` block
  FrameHolder(zelvo_frame *f, std::shared_ptr<FramePool> p) : frame(f), pool(std::move(p)) {}
  explicit FrameHolder(std::shared_ptr<zelvo_frame> lent) : frame(lent.get()), lease(std::move(lent)) {}
  FrameHolder(const FrameHolder &) = delete;
  FrameHolder &operator=(const FrameHolder &) = delete;
  ~FrameHolder();
  const zelvo_frame *get() const;  // raises ValueError once released
};

// A frame in the stream's queue: a pooled copy, or a lent frame with its
// lease (released when the last holder lets go).
struct QueuedFrame {
  zelvo_frame *frame = nullptr;
  std::shared_ptr<zelvo_frame> lease;  // lent frames only
};
// Gives a frame nobody took back: to its pool, or to the library.
void drop_queued(QueuedFrame q, FramePool &pool);

// The Python Frame object for a queued frame (it takes over the frame).
py::object make_frame(QueuedFrame q, std::shared_ptr<FramePool> pool);

void init_errors(py::module_ &m);
void init_frames(py::module_ &m);
void init_cameras(py::module_ &m);
void init_controls(py::module_ &m);
void init_streams(py::module_ &m);

// The Python objects camera.py needs from the others.
py::object make_controls(std::shared_ptr<CameraCore> cam);
// The arguments as Python gave them, checked there.
py::object open_stream(std::shared_ptr<CameraCore> cam, py::handle format, py::handle width, py::handle height,
                       py::handle fps, py::handle depth, py::handle timeout, py::handle decode, py::handle threads,
                       py::handle copy);
py::object capture_still(std::shared_ptr<CameraCore> cam, py::handle format, py::handle width, py::handle height,
                         py::handle timeout);

}  // namespace zelvo_py

namespace zelvo_py {

// Runs fn(devh) under the camera's lock with the GIL released; false when the
// camera is closed (fn not run). Every library call on an open camera goes
// through here, so a close on another thread never pulls a handle away from
// under a call in progress.
template <class Fn>
bool locked_call(CameraCore &cam, Fn &&fn) {
  return without_gil([&] {
    std::lock_guard<std::recursive_mutex> lock(cam.mu);
    if (!cam.devh()) return false;
    fn(cam.devh());
    return true;
  });
}
[[noreturn]] void raise_closed();

// The formats of an open camera as plain data, read under the camera's lock.
struct FrameSizeInfo {
  uint8_t index = 0;
  uint16_t width = 0, height = 0;
  std::vector<uint32_t> intervals;  // discrete intervals (100 ns), or empty when continuous
  uint32_t default_interval = 0, min_interval = 0, max_interval = 0, step = 0;
};
struct FormatInfo {
  zelvo_frame_format format = ZELVO_FRAME_FORMAT_ANY;
  uint8_t index = 0, interface_number = 0, bits_per_pixel = 0, default_frame = 0;
  std::vector<uint8_t> guid;
  std::vector<FrameSizeInfo> frames;
  std::vector<std::pair<uint16_t, uint16_t>> stills;
};
std::vector<FormatInfo> describe_formats(zelvo_device_handle *devh);

// What a stream is asked for (stream_request.cpp), checked when parsed.
struct request {
  zelvo_frame_format family = ZELVO_FRAME_FORMAT_ANY;
  std::string name;
  int width = -1, height = -1;
  double fps = 0;  // 0: the camera's default rate
  size_t depth = 4;
  double timeout = 5.0;
  zelvo_frame_format decode = ZELVO_FRAME_FORMAT_MJPEG;  // MJPEG: frames as they come
  unsigned threads = 1;
  bool copy = false;
};
request parse(py::handle format, py::handle width, py::handle height, py::handle fps, py::handle depth,
              py::handle timeout, py::handle decode, py::handle threads, py::handle copy);
double timeout_arg(py::handle timeout);  // seconds, or None for no limit (-1)
std::string lower(std::string s);
// The first format of `family`, and a format's default frame size.
const FormatInfo *first_format(const std::vector<FormatInfo> &formats, zelvo_frame_format family);
const FrameSizeInfo *default_size(const FormatInfo &f);
// A rate the camera offers for `fps`: the nearest one, when it is within
// 1 fps (a whole number matches the rates it is the whole part of, and
// 29.97 or 30 asks for the same). Searched as the negotiation searches: the
// first format of the family with that size which has such a rate.
struct rate_choice {
  const FormatInfo *format = nullptr;
  uint32_t interval = 0;
};
rate_choice choose_rate(const std::vector<FormatInfo> &formats, zelvo_frame_format family, int width, int height,
                        double fps);
// "yuyv 640x480 (30, 15 fps), mjpeg ..." for error messages.
std::string describe_modes(const std::vector<FormatInfo> &formats);

}  // namespace zelvo_py
