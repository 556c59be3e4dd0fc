// Frames: the records a stream hands out, their bytes as memoryview and
// numpy views, and their conversions into new numpy arrays.
#include <pybind11/numpy.h>

#include <cstdlib>
#include <new>

#include "zelvo_py.h"

namespace zelvo_py {

// Takes no lock: a stream and the frames it handed out share the pool, so the destructor runs once
// the last of them has let go. What is left in free_ then is idle records.
FramePool::~FramePool() {
  for (zelvo_frame *f : free_) zelvo_free_frame(f);
}

// Hands out an idle record or a newly allocated one, without clearing it; the pump overwrites it
// with zelvo_duplicate_frame. The allocator's result is passed on untested, so the pump checks for
// null.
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

// Takes back ownership of a record, from the pump or from the thread that drops a Frame. Null is
// accepted, and callers rely on it: still.found may be null when passed. keep_ bounds the idle
// records only, not those in use; the surplus is freed after the lock is released.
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

// Never returns null: numpy given a null data pointer would allocate memory of its own instead of
// making a view. The substitute byte is not read, as the length is 0.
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
  // Stays 0 for formats the switch does not name, such as MJPEG, which then come out as one
  // dimension.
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
    // A 640x480 YUYV frame needs 307200 * 2 = 614400 bytes; with 614399 it gets the 1-D view
    // instead. Bytes beyond the image are not part of the shaped view.
    if (per_pixel == 1) return view(self, f, {h, w});
    return view(self, f, {h, w, py::ssize_t(per_pixel)});
  }
  return view(self, f, {py::ssize_t(f->data_size)});
}

enum class target { rgb, bgr, gray };

size_t pixels_of(const zelvo_frame *f) { return size_t(f->width) * size_t(f->height); }

// Sizes `out` for `bytes_per_pixel` bytes of each of `in`'s pixels, once
// `in` holds `in_bytes_per_pixel` of them.
zelvo_error prepare(const zelvo_frame *in, size_t in_bytes_per_pixel, zelvo_frame *out, size_t bytes_per_pixel,
                    zelvo_frame_format format) {
  const size_t pixels = pixels_of(in);
  if (!in->data || !pixels || in->data_size < pixels * in_bytes_per_pixel) return ZELVO_ERROR_INVALID_PARAM;
  const zelvo_error r = zelvo_ensure_frame_size(out, pixels * bytes_per_pixel);
  if (r != ZELVO_SUCCESS) return r;
  out->width = in->width;
  out->height = in->height;
  out->frame_format = format;
  out->row_stride = size_t(in->width) * bytes_per_pixel;
  return ZELVO_SUCCESS;
}

// Three bytes per pixel into one: luma of R, G, B (BT.601, as JPEG's).
zelvo_error luma_of_rgb(zelvo_frame *in, zelvo_frame *out, bool bgr) {
  zelvo_error r = prepare(in, 3, out, 1, ZELVO_FRAME_FORMAT_GRAY8);
  if (r != ZELVO_SUCCESS) return r;
  const uint8_t *s = static_cast<const uint8_t *>(in->data);
  uint8_t *d = static_cast<uint8_t *>(out->data);
  const unsigned rk = bgr ? 7471 : 19595, bk = bgr ? 19595 : 7471;
  for (size_t i = 0, n = pixels_of(in); i < n; ++i, s += 3)
    d[i] = uint8_t((rk * s[0] + 38470u * s[1] + bk * s[2] + 32768u) >> 16);
  return ZELVO_SUCCESS;
}

// UYVY's luma: every second byte, from the second.
zelvo_error luma_of_uyvy(zelvo_frame *in, zelvo_frame *out) {
  zelvo_error r = prepare(in, 2, out, 1, ZELVO_FRAME_FORMAT_GRAY8);
  if (r != ZELVO_SUCCESS) return r;
  const uint8_t *s = static_cast<const uint8_t *>(in->data);
  uint8_t *d = static_cast<uint8_t *>(out->data);
  for (size_t i = 0, n = pixels_of(in); i < n; ++i) d[i] = s[2 * i + 1];
  return ZELVO_SUCCESS;
}

// RGB to BGR in place.
void swap_red_and_blue(zelvo_frame *f) {
  uint8_t *p = static_cast<uint8_t *>(f->data);
  for (size_t i = 0, n = pixels_of(f); i < n; ++i, p += 3) std::swap(p[0], p[2]);
  f->frame_format = ZELVO_FRAME_FORMAT_BGR;
}

// Every format to_rgb() takes (packed YUV, RGB, MJPEG) converts to each
// target; BGR and grey also to those they are already close to. Packed YUV
// is read with `e` (the others carry no YUV encoding of their own).
zelvo_error convert_into(zelvo_frame *in, zelvo_frame *out, target t, zelvo_yuv_encoding e) {
  const zelvo_frame_format f = in->frame_format;
  switch (t) {
    case target::rgb:
      return zelvo_any2rgb_encoded(in, out, e);
    case target::bgr: {
      if (f != ZELVO_FRAME_FORMAT_RGB && f != ZELVO_FRAME_FORMAT_MJPEG) return zelvo_any2bgr_encoded(in, out, e);
      const zelvo_error r = zelvo_any2rgb(in, out);
      if (r == ZELVO_SUCCESS) swap_red_and_blue(out);
      return r;
    }
    case target::gray:
      switch (f) {
        case ZELVO_FRAME_FORMAT_YUYV: return zelvo_yuyv2y(in, out);
        case ZELVO_FRAME_FORMAT_UYVY: return luma_of_uyvy(in, out);
        case ZELVO_FRAME_FORMAT_MJPEG: return zelvo_mjpeg2gray(in, out);
        case ZELVO_FRAME_FORMAT_RGB: return luma_of_rgb(in, out, false);
        case ZELVO_FRAME_FORMAT_BGR: return luma_of_rgb(in, out, true);
        case ZELVO_FRAME_FORMAT_GRAY8: return zelvo_duplicate_frame(in, out);
        default: return ZELVO_ERROR_NOT_SUPPORTED;
      }
  }
  return ZELVO_ERROR_NOT_SUPPORTED;
}

// How packed YUV encodes colour, by the names to_rgb() takes.
zelvo_yuv_encoding yuv_encoding(py::handle range_arg, py::handle matrix_arg) {
  const std::string range = str_arg(range_arg, "range"), matrix = str_arg(matrix_arg, "matrix");
  if (matrix != "bt601" && matrix != "bt709") throw py::value_error("matrix is 'bt601' or 'bt709', not '" + matrix + "'");
  if (range == "full") return ZELVO_YUV_FULL_RANGE;
  if (range == "limited") return matrix == "bt709" ? ZELVO_YUV_LIMITED_BT709 : ZELVO_YUV_LIMITED_BT601;
  throw py::value_error("range is 'full' or 'limited', not '" + range + "'");
}

// Converts into a frame record of our own and hands its buffer to numpy:
// the array owns the record (freed with it), so nothing is copied after the
// conversion, whichever way the library fills an owned output.
py::array convert(const zelvo_frame *in, target t, zelvo_yuv_encoding e, const char *name) {
  zelvo_frame *f = const_cast<zelvo_frame *>(in);
  zelvo_frame *out = zelvo_allocate_frame(0);
  if (!out) throw std::bad_alloc();
  zelvo_error r = without_gil([&] { return convert_into(f, out, t, e); });
  const py::ssize_t w = out->width, h = out->height, channels = t == target::gray ? 1 : 3;
  if (r == ZELVO_SUCCESS && (!out->data || out->data_size < size_t(w) * size_t(h) * size_t(channels)))
    r = ZELVO_ERROR_OTHER;
  if (r != ZELVO_SUCCESS) {
    zelvo_free_frame(out);
    check(r, name);
  }
  py::capsule owner(out, [](void *p) { zelvo_free_frame(static_cast<zelvo_frame *>(p)); });
  auto *pixels = static_cast<uint8_t *>(out->data);
  if (channels == 1) return py::array_t<uint8_t>({h, w}, {w, py::ssize_t(1)}, pixels, owner);
  return py::array_t<uint8_t>({h, w, channels}, {w * channels, channels, py::ssize_t(1)}, pixels, owner);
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
          "to_rgb",
          [](FrameHolder &h, py::object range, py::object matrix) {
            return convert(h.get(), target::rgb, yuv_encoding(range, matrix), "zelvo_any2rgb");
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
          [](FrameHolder &h, py::object range, py::object matrix) {
            return convert(h.get(), target::bgr, yuv_encoding(range, matrix), "zelvo_any2bgr");
          },
          py::arg("range") = "full", py::arg("matrix") = "bt601",
          R"(A new (H, W, 3) uint8 BGR array (OpenCV's order), from every format
to_rgb() takes, and from BGR; range and matrix as to_rgb().)")
      .def(
          "to_gray", [](FrameHolder &h) { return convert(h.get(), target::gray, ZELVO_YUV_FULL_RANGE, "to_gray"); },
          R"(A new (H, W) uint8 grey array: the luma of packed YUV, MJPEG decoded
to grey, RGB and BGR weighted as JPEG does (BT.601); grey frames copied.)")
      .def("__repr__", [](FrameHolder &h) {
        return "<zelvo.Frame " + std::to_string(h.get()->sequence) + " " + format_name(h.get()->frame_format) + " " +
               std::to_string(h.get()->width) + "x" + std::to_string(h.get()->height) + ", " +
               std::to_string(h.get()->data_size) + " bytes>";
      });
}

}  // namespace zelvo_py
