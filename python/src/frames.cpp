// Frames: the records a stream hands out, their bytes as memoryview and
// numpy views, and their conversions into new numpy arrays.
#include <pybind11/numpy.h>

#include <cstdlib>
#include <new>

#include "zelvo_py.h"

namespace zelvo_py {

FramePool::~FramePool() {
  for (zelvo_frame *f : free_) zelvo_free_frame(f);
}

zelvo_frame *FramePool::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      zelvo_frame *f = free_.back();
      free_.pop_back();
      return f;
    }
  }
  return zelvo_allocate_frame(0);
}

void FramePool::give(zelvo_frame *frame) {
  if (!frame) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < keep_) {
      free_.push_back(frame);
      return;
    }
  }
  zelvo_free_frame(frame);
}

FrameHolder::~FrameHolder() {
  if (lease || !frame) return;  // a lease goes with the last of this and the views
  if (pool)
    pool->give(frame);
  else
    zelvo_free_frame(frame);
}

const zelvo_frame *FrameHolder::get() const {
  if (released) throw py::value_error("the frame was released");
  return frame;
}

void drop_queued(QueuedFrame q, FramePool &pool) {
  if (!q.lease) pool.give(q.frame);
}

namespace {
// Gives the frame's buffer back now, unless its bytes were exported through
// the buffer protocol (a memoryview may still read them): then they go with
// the Frame. numpy views of a lent frame hold the lease and keep its bytes.
void release(FrameHolder &h) {
  if (h.released) return;
  h.released = true;
  if (h.exported) return;
  if (h.lease) {
    h.lease.reset();
  } else if (h.pool) {
    h.pool->give(h.frame);
  } else {
    zelvo_free_frame(h.frame);
  }
  h.frame = nullptr;
}
}  // namespace

namespace {

const uint8_t kNoBytes = 0;  // where an empty frame's buffer points

double seconds(const zelvo_timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

const uint8_t *bytes_of(const zelvo_frame *f) {
  return f->data && f->data_size ? static_cast<const uint8_t *>(f->data) : &kNoBytes;
}

// A numpy view of the frame's bytes, kept alive by (and keeping alive) the
// Frame object; read-only, as the bytes are what the camera sent.
// A lent frame's view holds the lease: the bytes outlive a release() of the
// Frame for as long as the view is alive.
py::array view(py::handle self, const zelvo_frame *f, std::vector<py::ssize_t> shape) {
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t step = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= shape[i];
  }
  FrameHolder &h = py::cast<FrameHolder &>(self);
  py::object base = py::reinterpret_borrow<py::object>(self);
  if (h.lease)
    base = py::capsule(new std::shared_ptr<zelvo_frame>(h.lease),
                       [](void *p) { delete static_cast<std::shared_ptr<zelvo_frame> *>(p); });
  else
    h.exported = true;  // a copy's view reads the Frame's own record
  py::array a(py::dtype::of<uint8_t>(), shape, strides, bytes_of(f), base);
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

py::array to_numpy(py::handle self, const zelvo_frame *f) {
  const py::ssize_t w = f->width, h = f->height;
  const size_t pixels = size_t(w) * size_t(h);
  size_t per_pixel = 0;
  switch (f->frame_format) {
    case ZELVO_FRAME_FORMAT_YUYV:
    case ZELVO_FRAME_FORMAT_UYVY:
      per_pixel = 2;
      break;
    case ZELVO_FRAME_FORMAT_RGB:
    case ZELVO_FRAME_FORMAT_BGR:
      per_pixel = 3;
      break;
    case ZELVO_FRAME_FORMAT_GRAY8:
    case ZELVO_FRAME_FORMAT_BY8:
    case ZELVO_FRAME_FORMAT_BA81:
    case ZELVO_FRAME_FORMAT_GRBG:
    case ZELVO_FRAME_FORMAT_GBRG:
    case ZELVO_FRAME_FORMAT_RGGB:
    case ZELVO_FRAME_FORMAT_BGGR:
      per_pixel = 1;
      break;
    default:
      break;
  }
  // A short frame (bytes lost on the way) has no whole image to shape.
  if (per_pixel && pixels && f->data_size >= pixels * per_pixel) {
    if (per_pixel == 1) return view(self, f, {h, w});
    return view(self, f, {h, w, py::ssize_t(per_pixel)});
  }
  return view(self, f, {py::ssize_t(f->data_size)});
}

using converter = zelvo_error (*)(zelvo_frame *, zelvo_frame *);

// Converts into a frame record of our own and hands its buffer to numpy:
// the array owns the record (freed with it), so nothing is copied after the
// conversion, whichever way the library fills an owned output.
py::array convert(const zelvo_frame *in, converter fn, const char *name) {
  zelvo_frame *f = const_cast<zelvo_frame *>(in);
  zelvo_frame *out = zelvo_allocate_frame(0);
  if (!out) throw std::bad_alloc();
  zelvo_error r;
  {
    py::gil_scoped_release nogil;
    r = fn(f, out);
  }
  const py::ssize_t w = out->width, h = out->height;
  if (r == ZELVO_SUCCESS && (!out->data || out->data_size < size_t(w) * size_t(h) * 3)) r = ZELVO_ERROR_OTHER;
  if (r != ZELVO_SUCCESS) {
    zelvo_free_frame(out);
    check(r, name);
  }
  py::capsule owner(out, [](void *p) { zelvo_free_frame(static_cast<zelvo_frame *>(p)); });
  return py::array_t<uint8_t>({h, w, py::ssize_t(3)}, {w * 3, py::ssize_t(3), py::ssize_t(1)},
                              static_cast<uint8_t *>(out->data), owner);
}

}  // namespace

py::object make_frame(QueuedFrame q, std::shared_ptr<FramePool> pool) {
  auto holder = q.lease ? std::make_unique<FrameHolder>(std::move(q.lease))
                        : std::make_unique<FrameHolder>(q.frame, std::move(pool));
  return py::cast(std::move(holder));
}

void init_frames(py::module_ &m) {
  py::class_<FrameHolder, std::unique_ptr<FrameHolder>>(m, "Frame", py::buffer_protocol(), R"(One frame of a stream.

The frame holds its bytes without a copy: a buffer of the stream lent to
it, which stays valid however many frames follow and goes back to the
stream when the frame is released (release(), the end of a `with` block, or
when the object goes). It supports the buffer protocol (bytes(frame),
numpy.frombuffer(frame)); views made with to_numpy() keep the bytes alive
after a release.)")
      .def_buffer([](FrameHolder &h) {
        const zelvo_frame *f = h.get();
        h.exported = true;
        return py::buffer_info(const_cast<uint8_t *>(bytes_of(f)), 1, "B", 1, {py::ssize_t(f->data_size)},
                               {py::ssize_t(1)}, true);
      })
      .def("release", [](FrameHolder &h) { release(h); },
           "Gives a lent frame's buffer back to the stream now; the frame can't be read afterwards.")
      .def_property_readonly("released", [](FrameHolder &h) { return h.released; },
                             "Whether release() was called (or the `with` block ended).")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](FrameHolder &h, py::args) { release(h); })
      .def_property_readonly("sequence", [](FrameHolder &h) { return h.get()->sequence; },
                             "Sequence number within the stream, from 1; gaps are frames that were dropped.")
      .def_property_readonly("width", [](FrameHolder &h) { return h.get()->width; }, "Width in pixels.")
      .def_property_readonly("height", [](FrameHolder &h) { return h.get()->height; }, "Height in pixels.")
      .def_property_readonly("format", [](FrameHolder &h) { return format_name(h.get()->frame_format); },
                             "Pixel format name: 'yuyv', 'uyvy', 'mjpeg', ...")
      .def_property_readonly("row_stride", [](FrameHolder &h) { return h.get()->row_stride; },
                             "Bytes from one row to the next; 0 for compressed formats.")
      .def_property_readonly("size", [](FrameHolder &h) { return h.get()->data_size; }, "Number of bytes.")
      .def("__len__", [](FrameHolder &h) { return h.get()->data_size; })
      .def_property_readonly("completed_time", [](FrameHolder &h) { return seconds(h.get()->completed_time); },
                             "When the frame was complete, in seconds on the clock of time.monotonic().")
      .def_property_readonly(
          "completed_time_ns",
          [](FrameHolder &h) {
            return int64_t(h.get()->completed_time.tv_sec) * 1000000000 + h.get()->completed_time.tv_nsec;
          },
          "completed_time in integer nanoseconds, like time.monotonic_ns().")
      .def_property_readonly("flags", [](FrameHolder &h) { return h.get()->flags; },
                             "FRAME_FLAG_* bits: ERROR, INCOMPLETE, CAPTURE_TIME, PTS.")
      .def_property_readonly(
          "capture_time",
          [](FrameHolder &h) -> py::object {
            if (!(h.get()->flags & ZELVO_FRAME_FLAG_CAPTURE_TIME)) return py::none();
            return py::float_(seconds(h.get()->capture_time));
          },
          "When the picture was taken (time.monotonic() clock), or None when the camera's clock does not tell.")
      .def_property_readonly(
          "pts",
          [](FrameHolder &h) -> py::object {
            if (!(h.get()->flags & ZELVO_FRAME_FLAG_PTS)) return py::none();
            return py::int_(h.get()->pts);
          },
          "The presentation time stamp of the payload headers in device clock ticks, or None.")
      .def_property_readonly(
          "metadata",
          [](FrameHolder &h) {
            return py::bytes(h.get()->metadata ? static_cast<const char *>(h.get()->metadata) : "",
                             h.get()->metadata ? h.get()->metadata_size : 0);
          },
          "Payload header metadata that came with the frame (bytes).")
      .def_property_readonly(
          "data", [](py::object self) { return py::memoryview(self); },
          "A read-only memoryview of the frame's bytes (no copy).")
      .def(
          "to_numpy", [](py::object self) { return to_numpy(self, self.cast<FrameHolder &>().get()); },
          R"(The bytes as a read-only numpy uint8 view, without a copy.

Packed YUV (yuyv, uyvy) is shaped (H, W, 2), RGB/BGR (H, W, 3), grey and
Bayer (H, W); compressed formats and frames short of a whole image are 1-D.)")
      .def(
          "to_rgb", [](FrameHolder &h) { return convert(h.get(), zelvo_any2rgb, "zelvo_any2rgb"); },
          R"(A new (H, W, 3) uint8 RGB array: packed YUV converted, MJPEG decoded.

The work runs without the GIL. Raises NotSupportedError for formats that
have no RGB conversion, Error for a JPEG that does not decode.)")
      .def(
          "to_bgr", [](FrameHolder &h) { return convert(h.get(), zelvo_any2bgr, "zelvo_any2bgr"); },
          "A new (H, W, 3) uint8 BGR array (OpenCV's order) from packed YUV.")
      .def("__repr__", [](FrameHolder &h) {
        return "<zelvo.Frame " + std::to_string(h.get()->sequence) + " " + format_name(h.get()->frame_format) + " " +
               std::to_string(h.get()->width) + "x" + std::to_string(h.get()->height) + ", " +
               std::to_string(h.get()->data_size) + " bytes>";
      });
}

}  // namespace zelvo_py
