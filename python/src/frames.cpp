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
  if (pool)
    pool->give(frame);
  else
    zelvo_free_frame(frame);
}

namespace {

const uint8_t kNoBytes = 0;  // where an empty frame's buffer points

double seconds(const zelvo_timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

const uint8_t *bytes_of(const zelvo_frame *f) {
  return f->data && f->data_size ? static_cast<const uint8_t *>(f->data) : &kNoBytes;
}

// A numpy view of the frame's bytes, kept alive by (and keeping alive) the
// Frame object; read-only, as the bytes are what the camera sent.
py::array view(py::handle self, const zelvo_frame *f, std::vector<py::ssize_t> shape) {
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t step = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= shape[i];
  }
  py::array a(py::dtype::of<uint8_t>(), shape, strides, bytes_of(f), self);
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

// Converts into a frame record of our own and hands its buffer to numpy:
// the array owns the record (freed with it), so nothing is copied after the
// conversion, whichever way the library fills an owned output.
// How packed YUV encodes colour, by the names to_rgb() takes.
zelvo_yuv_encoding yuv_encoding(const std::string &range, const std::string &matrix) {
  if (matrix != "bt601" && matrix != "bt709") throw py::value_error("matrix is 'bt601' or 'bt709', not '" + matrix + "'");
  if (range == "full") return ZELVO_YUV_FULL_RANGE;
  if (range == "limited") return matrix == "bt709" ? ZELVO_YUV_LIMITED_BT709 : ZELVO_YUV_LIMITED_BT601;
  throw py::value_error("range is 'full' or 'limited', not '" + range + "'");
}

template <typename Converter>
py::array convert(zelvo_frame *f, Converter fn, const char *name) {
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

// to_rgb() and to_bgr(): the conversion with the YUV encoding that range and matrix name.
py::array convert_encoded(zelvo_frame *f, const std::string &range, const std::string &matrix, bool bgr) {
  const zelvo_yuv_encoding e = yuv_encoding(range, matrix);
  return convert(
      f,
      [e, bgr](zelvo_frame *in, zelvo_frame *out) {
        return bgr ? zelvo_any2bgr_encoded(in, out, e) : zelvo_any2rgb_encoded(in, out, e);
      },
      bgr ? "zelvo_any2bgr_encoded" : "zelvo_any2rgb_encoded");
}

}  // namespace

py::object make_frame(zelvo_frame *frame, std::shared_ptr<FramePool> pool) {
  auto holder = std::make_unique<FrameHolder>(frame, std::move(pool));
  return py::cast(std::move(holder));
}

void init_frames(py::module_ &m) {
  py::class_<FrameHolder, std::unique_ptr<FrameHolder>>(m, "Frame", py::buffer_protocol(), R"(One frame of a stream.

The frame owns its bytes: it stays valid however many frames follow.
It supports the buffer protocol (bytes(frame), numpy.frombuffer(frame)).)")
      .def_buffer([](FrameHolder &h) {
        return py::buffer_info(const_cast<uint8_t *>(bytes_of(h.frame)), 1, "B", 1,
                               {py::ssize_t(h.frame->data_size)}, {py::ssize_t(1)}, true);
      })
      .def_property_readonly("sequence", [](FrameHolder &h) { return h.frame->sequence; },
                             "Sequence number within the stream, from 1; gaps are frames that were dropped.")
      .def_property_readonly("width", [](FrameHolder &h) { return h.frame->width; }, "Width in pixels.")
      .def_property_readonly("height", [](FrameHolder &h) { return h.frame->height; }, "Height in pixels.")
      .def_property_readonly("format", [](FrameHolder &h) { return format_name(h.frame->frame_format); },
                             "Pixel format name: 'yuyv', 'uyvy', 'mjpeg', ...")
      .def_property_readonly("row_stride", [](FrameHolder &h) { return h.frame->row_stride; },
                             "Bytes from one row to the next; 0 for compressed formats.")
      .def_property_readonly("size", [](FrameHolder &h) { return h.frame->data_size; }, "Number of bytes.")
      .def("__len__", [](FrameHolder &h) { return h.frame->data_size; })
      .def_property_readonly("completed_time", [](FrameHolder &h) { return seconds(h.frame->completed_time); },
                             "When the frame was complete, in seconds on the clock of time.monotonic().")
      .def_property_readonly(
          "completed_time_ns",
          [](FrameHolder &h) {
            return int64_t(h.frame->completed_time.tv_sec) * 1000000000 + h.frame->completed_time.tv_nsec;
          },
          "completed_time in integer nanoseconds, like time.monotonic_ns().")
      .def_property_readonly("flags", [](FrameHolder &h) { return h.frame->flags; },
                             "FRAME_FLAG_* bits: ERROR, INCOMPLETE, CAPTURE_TIME, PTS.")
      .def_property_readonly(
          "capture_time",
          [](FrameHolder &h) -> py::object {
            if (!(h.frame->flags & ZELVO_FRAME_FLAG_CAPTURE_TIME)) return py::none();
            return py::float_(seconds(h.frame->capture_time));
          },
          "When the picture was taken (time.monotonic() clock), or None when the camera's clock does not tell.")
      .def_property_readonly(
          "pts",
          [](FrameHolder &h) -> py::object {
            if (!(h.frame->flags & ZELVO_FRAME_FLAG_PTS)) return py::none();
            return py::int_(h.frame->pts);
          },
          "The presentation time stamp of the payload headers in device clock ticks, or None.")
      .def_property_readonly(
          "metadata",
          [](FrameHolder &h) {
            return py::bytes(h.frame->metadata ? static_cast<const char *>(h.frame->metadata) : "",
                             h.frame->metadata ? h.frame->metadata_size : 0);
          },
          "Payload header metadata that came with the frame (bytes).")
      .def_property_readonly(
          "data", [](py::object self) { return py::memoryview(self); },
          "A read-only memoryview of the frame's bytes (no copy).")
      .def(
          "to_numpy", [](py::object self) { return to_numpy(self, self.cast<FrameHolder &>().frame); },
          R"(The bytes as a read-only numpy uint8 view, without a copy.

Packed YUV (yuyv, uyvy) is shaped (H, W, 2), RGB/BGR (H, W, 3), grey and
Bayer (H, W); compressed formats and frames short of a whole image are 1-D.)")
      .def(
          "to_rgb",
          [](FrameHolder &h, const std::string &range, const std::string &matrix) {
            return convert_encoded(h.frame, range, matrix, false);
          },
          py::arg("range") = "full", py::arg("matrix") = "bt601",
          R"(A new (H, W, 3) uint8 RGB array: packed YUV converted, MJPEG decoded.

range="full" (the default) takes Y as 0..255, the library's own
formula; range="limited" takes Y as 16..235 and U, V as 16..240, as cameras
send them, with matrix="bt601" (the default) or "bt709" (see the format's
colour matching). The work runs without the GIL. Raises NotSupportedError
for formats that have no RGB conversion, Error for a JPEG that does not
decode, ValueError for an unknown range or matrix.)")
      .def(
          "to_bgr",
          [](FrameHolder &h, const std::string &range, const std::string &matrix) {
            return convert_encoded(h.frame, range, matrix, true);
          },
          py::arg("range") = "full", py::arg("matrix") = "bt601",
          "A new (H, W, 3) uint8 BGR array (OpenCV's order) from packed YUV; range and matrix as to_rgb().")
      .def("__repr__", [](FrameHolder &h) {
        return "<zelvo.Frame " + std::to_string(h.frame->sequence) + " " + format_name(h.frame->frame_format) + " " +
               std::to_string(h.frame->width) + "x" + std::to_string(h.frame->height) + ", " +
               std::to_string(h.frame->data_size) + " bytes>";
      });
}

}  // namespace zelvo_py
