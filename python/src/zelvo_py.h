// Pieces the sources of the Python module share: errors raised as the
// module's exception classes, format names, the open camera every object
// hangs on, and the frame pool that streams and frames exchange buffers with.
#pragma once

#include <libzelvo/libzelvo.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo_py {

namespace py = pybind11;

// Raises the zelvo.Error subclass for `code`, with `.code` and `.message`
// set and "<where>: <message> (<code>)" as its text.
[[noreturn]] void raise_error(zelvo_error code, const std::string &where, const std::string &detail = {});
// Throws unless `code` is success.
inline void check(zelvo_error code, const char *where) {
  if (code != ZELVO_SUCCESS) raise_error(code, where);
}

// "yuyv", "mjpeg", ... for a frame format, and back (-1 for an unknown name).
const char *format_name(zelvo_frame_format format);
int format_from_name(const std::string &name);
std::string format_names();  // every accepted name, for error messages

// An open camera: the library context it was opened in, the device and its
// handle. Streams keep it alive, so that objects may go in any order; close()
// stops the streams still running first.
struct StreamCore;
void stream_close_locked(StreamCore &s);  // with the camera's lock held, without the GIL
struct CameraCore {
  zelvo_context *ctx = nullptr;
  zelvo_device *dev = nullptr;
  zelvo_device_handle *devh = nullptr;
  std::recursive_mutex mu;  // guards `streams` and the handles against a close racing an open
  std::vector<std::weak_ptr<StreamCore>> streams;
  // What the status callback reads (the controls' state): released with the
  // core, after the handle has closed and no callback can come.
  std::shared_ptr<void> status_listener;

  ~CameraCore();
  void close();  // call without the GIL
  zelvo_device_handle *handle() const;  // raises ValueError once closed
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

// A frame handed to Python: owns its record, which goes back to its pool.
struct FrameHolder {
  zelvo_frame *frame = nullptr;
  std::shared_ptr<FramePool> pool;
  FrameHolder(zelvo_frame *f, std::shared_ptr<FramePool> p) : frame(f), pool(std::move(p)) {}
  FrameHolder(const FrameHolder &) = delete;
  FrameHolder &operator=(const FrameHolder &) = delete;
  ~FrameHolder();
};

// The Python Frame object for a record taken from a pool.
py::object make_frame(zelvo_frame *frame, std::shared_ptr<FramePool> pool);

void init_errors(py::module_ &m);
void init_frames(py::module_ &m);
void init_cameras(py::module_ &m);
void init_controls(py::module_ &m);
void init_streams(py::module_ &m);

// The Python objects camera.py needs from the others.
py::object make_controls(std::shared_ptr<CameraCore> cam);
py::object open_stream(std::shared_ptr<CameraCore> cam, const std::string &format, py::object width,
                       py::object height, py::object fps, size_t depth, py::object timeout);
py::object capture_still(std::shared_ptr<CameraCore> cam, py::object format, py::object width, py::object height,
                         py::object timeout);

}  // namespace zelvo_py

namespace zelvo_py {

// Runs fn(devh) under the camera's lock with the GIL released; false when the
// camera is closed (fn not run). Every library call on an open camera goes
// through here, so a close on another thread never pulls a handle away from
// under a call in progress.
template <class Fn>
bool locked_call(CameraCore &cam, Fn &&fn) {
  py::gil_scoped_release nogil;
  std::lock_guard<std::recursive_mutex> lock(cam.mu);
  if (!cam.devh) return false;
  fn(cam.devh);
  return true;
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
// "yuyv 640x480 (30, 15 fps), mjpeg ..." for error messages.
std::string describe_modes(const std::vector<FormatInfo> &formats);

}  // namespace zelvo_py
