// Cameras: listing, opening by index, serial or ids, and the formats of an
// open camera, through the C++ layer's owners of the context, the devices
// and the open device, and its walks over the description.
#include <climits>
#include <cmath>
#include <optional>

#include "zelvo_py.h"

namespace zelvo_py {

void raise_closed() { throw py::value_error("the camera is closed"); }

CameraCore::~CameraCore() { close(); }

// Null stands for a closed camera; Camera::closed() rests on this and there is no separate flag.
zelvo_device_handle *CameraCore::devh() const { return handle ? handle->get() : nullptr; }

// Streams are stopped before the handle goes, since they run on the open device. The list holds
// weak pointers, so a stream that has already been destroyed is skipped. A second call finds no
// streams and an empty handle and does nothing, which lets the destructor call it unconditionally.
void CameraCore::close() {
  std::lock_guard<std::recursive_mutex> lock(mu);
  for (auto &weak : streams)
    if (auto s = weak.lock()) stream_close_locked(*s);
  streams.clear();
  handle.reset();  // closes the device, then ends its context
}

// Copies what it needs out of the device's descriptors into plain values, so the result stays
// usable after the camera is closed. The descriptors belong to the open device, so the handle must
// stay open during the walk; Camera::formats() runs it inside locked_call for that reason.
std::vector<FormatInfo> describe_formats(zelvo_device_handle *devh) {
  std::vector<FormatInfo> out;
  for (const zelvo_format_desc &f : zelvo::make_range(zelvo_get_format_descs(devh))) {
    FormatInfo info;
    info.format = _format_from_guid(f.guidFormat);
    info.index = f.bFormatIndex;
    // A format without a link to its streaming interface reports interface 0.
    info.interface_number = f.streaming_interface ? f.streaming_interface->bInterfaceNumber : 0;
    info.bits_per_pixel = f.bBitsPerPixel;
    info.default_frame = f.bDefaultFrameIndex;
    info.guid.assign(f.guidFormat, f.guidFormat + 16);
    for (const zelvo_frame_desc &fr : zelvo::frames_of(f)) {
      FrameSizeInfo s;
      s.index = fr.bFrameIndex;
      s.width = fr.wWidth;
      s.height = fr.wHeight;
      s.default_interval = fr.dwDefaultFrameInterval;
      s.intervals = zelvo::intervals_of(fr);
      // No list of discrete intervals means a continuous range, and only then are min, max and
      // step filled in. Elsewhere an empty s.intervals is what marks a frame size as continuous.
      if (!fr.discrete_intervals) {
        s.min_interval = fr.dwMinFrameInterval;
        s.max_interval = fr.dwMaxFrameInterval;
        s.step = fr.dwFrameIntervalStep;
      }
      info.frames.push_back(std::move(s));
    }
    // The sizes of all still descriptors of the format are joined into one flat list, in
    // descriptor order.
    for (const zelvo_still_frame_desc &st : zelvo::still_frames_of(f))
      for (const zelvo_still_frame_res &r : zelvo::make_range(st.image_sizes)) info.stills.emplace_back(r.wWidth, r.wHeight);
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

// Turns an interval in 100 ns units into a short rate: 333333 gives 30.00003, within 0.005 of a
// whole number, so "30"; 333667 gives "29.97". An interval of 0 has no rate and gives "?".
std::string fps_text(uint32_t interval) {
  if (!interval) return "?";
  double fps = 1e7 / interval;
  char buf[32];
  std::snprintf(buf, sizeof buf, std::fabs(fps - std::round(fps)) < 0.005 ? "%.0f" : "%.2f", fps);
  return buf;
}

}  // namespace

// Writes one entry per frame size, such as "mjpeg 640x480 (30, 15 fps)", joined by commas. A
// format without frame sizes adds nothing, and "none" is returned when no entry was written at
// all. The FrameSize repr below depends on each entry starting with the format name and a space.
std::string describe_modes(const std::vector<FormatInfo> &formats) {
  std::string out;
  for (const FormatInfo &f : formats) {
    for (const FrameSizeInfo &s : f.frames) {
      if (!out.empty()) out += ", ";
      out += std::string(format_name(f.format)) + " " + std::to_string(s.width) + "x" + std::to_string(s.height) + " (";
      if (s.intervals.empty()) {
        // The longest interval is the slowest rate, so max comes first to read upwards: a range of
        // 333333 to 2000000 becomes "5 to 30".
        out += fps_text(s.max_interval) + " to " + fps_text(s.min_interval);
      } else {
        for (size_t i = 0; i < s.intervals.size(); ++i) out += (i ? ", " : "") + fps_text(s.intervals[i]);
      }
      out += " fps)";
    }
  }
  return out.empty() ? "none" : out;
}

namespace {

// Plain copies with no tie to the device or its context, so a value outlives both. The defaults
// are what a caller sees for a device whose descriptor could not be read.
struct CameraInfo {
  int index = 0;
  uint16_t vid = 0, pid = 0;
  std::string serial, manufacturer, product;
  uint8_t bus = 0, address = 0;
};

// Bus and address are set before the try block, so they survive a failed descriptor read. The
// descriptor is fetched whole before any field is copied from it, so if that fetch fails the ids
// stay 0 and the strings stay empty.
CameraInfo info_of(const zelvo::device &dev, int index) {
  CameraInfo info;
  info.index = index;
  info.bus = dev.bus_number();
  info.address = dev.address();
  try {
    zelvo::device_descriptor d = dev.descriptor();
    info.vid = d.vendor_id;
    info.pid = d.product_id;
    info.serial = d.serial_number.value_or("");
    info.manufacturer = d.manufacturer.value_or("");
    info.product = d.product.value_or("");
  } catch (const zelvo::error &) {
    // Listed all the same, without ids or strings.
  }
  return info;
}

// The ids are 16-bit, so they take nine characters and a terminator and fit the buffer. Camera's
// __repr__ cuts a fixed 18 characters off the front of this text, so a change to the prefix must
// be made there too.
std::string repr(const CameraInfo &i) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", i.vid, i.pid);
  return "<zelvo.CameraInfo " + std::to_string(i.index) + ": " + ids + " bus " + std::to_string(i.bus) + " address " +
         std::to_string(i.address) + " '" + i.manufacturer + " / " + i.product + "' serial '" + i.serial + "'>";
}

// Works in two steps: the devices are read into plain C++ values without the GIL, so other Python
// threads can run during the USB work, and the Python objects are made only once the GIL is held
// again.
py::list list_cameras() {
  // zelvo::error becomes the module's error (see init_cameras).
  std::vector<CameraInfo> infos = without_gil([] {
    // Declared before the devices so that it is destroyed after them.
    zelvo::context ctx;
    std::vector<CameraInfo> out;
    std::vector<zelvo::device> devs = ctx.devices();
    // The index is just the position in this enumeration. Camera(index=...) enumerates again, so a
    // number may mean another device once cameras have been plugged in or removed.
    for (size_t i = 0; i < devs.size(); ++i) out.push_back(info_of(devs[i], int(i)));
    return out;
  });
  py::list out;
  for (auto &i : infos) out.append(py::cast(i));
  return out;
}

// The core is shared with the controls and streams made from this camera, so it can outlive this
// object. The CameraInfo is a copy taken at opening and stays readable after close().
class Camera {
 public:
  Camera(py::handle index_arg, py::handle serial_arg, py::handle vid_arg, py::handle pid_arg) {
    // None means "not given" and is kept apart from 0. The full 64-bit range is allowed here so
    // that the checks below can report negative or too large values in their own words.
    const auto maybe_int = [](py::handle v, const char *name) -> std::optional<long long> {
      if (v.is_none()) return std::nullopt;
      return int_arg(v, name, LLONG_MIN, LLONG_MAX);
    };
    const std::optional<long long> index = maybe_int(index_arg, "index"), vid = maybe_int(vid_arg, "vid"),
                                   pid = maybe_int(pid_arg, "pid");
    std::optional<std::string> serial;
    if (!serial_arg.is_none()) serial = str_arg(serial_arg, "serial");
    // Tests whether the arguments were given, not their values, so index=0 together with a serial
    // is refused too.
    if (index && (serial || vid || pid)) throw py::value_error("give either index or serial/vid/pid, not both");
    if ((vid && (*vid < 0 || *vid > 0xFFFF)) || (pid && (*pid < 0 || *pid > 0xFFFF)))
      throw py::value_error("vid and pid are 16-bit numbers");
    if (index && *index < 0) throw py::value_error("index must not be negative");
    core_ = std::make_shared<CameraCore>();
    // Failures of the C++ layer's calls come as zelvo::error, raised as the
    // module's errors (see init_cameras); an index past the list says so.
    zelvo_error err = ZELVO_SUCCESS;
    // Python exceptions cannot be raised without the GIL, so a missing index is carried out of the
    // lambda in err and detail and raised after the GIL is back.
    std::string detail;
    without_gil([&] {
      std::lock_guard<std::recursive_mutex> lock(core_->mu);
      zelvo::context ctx;
      std::optional<zelvo::device> dev;
      // One of serial, vid or pid is enough to choose the search. With none of them the index is
      // used, and it defaults to 0, so Camera() opens the first device.
      if (serial || vid || pid) {
        // Ids that were not given are passed as 0 and a missing serial as null. The serial's text
        // stays valid for the call because the string lives in the constructor.
        dev = ctx.find_device(int(vid.value_or(0)), int(pid.value_or(0)), serial ? serial->c_str() : nullptr);
      } else {
        std::vector<zelvo::device> devs = ctx.devices();
        // Negative indexes were refused above, so the cast cannot wrap. The comparison also covers
        // an empty list: Camera() with nothing attached reports "no camera with index 0 (0
        // found)".
        const size_t want = size_t(index.value_or(0));
        if (want >= devs.size()) {
          err = ZELVO_ERROR_NO_DEVICE;
          detail = "no camera with index " + std::to_string(want) + " (" + std::to_string(devs.size()) + " found)";
          return;
        }
        dev = devs[want];
      }
      // Position -1 records that the caller passed no index.
      info_ = info_of(*dev, int(index.value_or(-1)));
      // If opening throws, the handle stays empty and the exception ends the constructor, so no
      // Camera object exists without having been opened.
      core_->handle = dev->open();
    });
    if (err != ZELVO_SUCCESS) raise_error(err, "zelvo_get_device_list", detail);
  }

  // The GIL is released because waiting for the core's lock and stopping streams can block, and
  // other Python threads should keep running meanwhile.
  void close() {
    without_gil([&] { core_->close(); });
  }
  bool closed() const { return !core_->devh(); }
  const CameraInfo &info() const { return info_; }
  std::shared_ptr<CameraCore> core() const { return core_; }
  // Listed once: the listing asks the camera for every control's range.
  py::object controls() {
    // The object is kept only when make_controls succeeds; if it throws, the next access tries
    // again. Once made, the same object is returned even after close().
    if (!controls_) controls_ = make_controls(core_);
    return controls_;
  }

  py::list formats() {
    std::vector<FormatInfo> formats;
    // locked_call returns false when the camera is closed, which becomes the Python error. The
    // descriptors are read inside the call and the Python list is built after it from copies, so
    // each access gives a new list.
    if (!locked_call(*core_, [&](zelvo_device_handle *h) { formats = describe_formats(h); })) raise_closed();
    py::list out;
    for (auto &f : formats) out.append(py::cast(f));
    return out;
  }

 private:
  std::shared_ptr<CameraCore> core_;
  CameraInfo info_;
  py::object controls_;
};

}  // namespace

void init_cameras(py::module_ &m) {
  // Only zelvo::error is caught here. Any other exception leaves the lambda again, and pybind11
  // then offers it to its other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const zelvo::error &e) {
      set_error(e.code(), e.call());
    }
  });
  // list_cameras() and Camera.info convert this struct to Python, which works only for a type that
  // has been registered.
  py::class_<CameraInfo>(m, "CameraInfo", "One attached camera, as list_cameras() reports it.")
      .def_readonly("index", &CameraInfo::index, "Position in list_cameras(); Camera(index=...) opens it.")
      .def_readonly("vid", &CameraInfo::vid, "USB vendor id.")
      .def_readonly("pid", &CameraInfo::pid, "USB product id.")
      .def_readonly("serial", &CameraInfo::serial, "Serial number string ('' when the camera has none).")
      .def_readonly("manufacturer", &CameraInfo::manufacturer, "Manufacturer string.")
      .def_readonly("product", &CameraInfo::product, "Product string.")
      .def_readonly("bus", &CameraInfo::bus, "USB bus number.")
      .def_readonly("address", &CameraInfo::address, "Device address on the bus.")
      .def("__repr__", &repr);

  py::class_<FrameSizeInfo>(m, "FrameSize", "A frame size of a format, with its frame rates.")
      .def_readonly("index", &FrameSizeInfo::index, "bFrameIndex")
      .def_readonly("width", &FrameSizeInfo::width)
      .def_readonly("height", &FrameSizeInfo::height)
      .def_readonly("intervals", &FrameSizeInfo::intervals,
                    "Discrete frame intervals in 100 ns units; empty when the rate is continuous.")
      .def_property_readonly(
          "fps",
          [](const FrameSizeInfo &s) {
            std::vector<double> out;
            for (uint32_t i : s.intervals) out.push_back(nominal_fps(i));
            // The shortest interval goes first, so a range of 333333 to 2000000 gives [30.0, 5.0]:
            // fastest first, the reverse of the text in describe_modes.
            if (s.intervals.empty()) out = {nominal_fps(s.min_interval), nominal_fps(s.max_interval)};
            return out;
          },
          "Frame rates (frames per second); for a continuous range, its fastest and slowest.")
      .def_property_readonly("continuous", [](const FrameSizeInfo &s) { return s.intervals.empty(); },
                             "True when any interval of min..max in steps of step is accepted.")
      .def_property_readonly("default_fps", [](const FrameSizeInfo &s) { return nominal_fps(s.default_interval); })
      .def("__repr__", [](const FrameSizeInfo &s) {
        // Wraps the size in a format of its own to reuse describe_modes, then cuts the text after
        // its first space to drop the format name, leaving for instance "640x480 (30 fps)".
        FormatInfo f;
        f.frames = {s};
        std::string text = describe_modes({f});
        return "<zelvo.FrameSize " + text.substr(text.find(' ') + 1) + ">";
      });

  py::class_<FormatInfo>(m, "Format", "A format a camera streams, with its frame sizes and still image sizes.")
      .def_property_readonly("name", [](const FormatInfo &f) { return format_name(f.format); },
                             "Format name as stream(format=...) takes it: 'yuyv', 'mjpeg', ...")
      .def_readonly("index", &FormatInfo::index, "bFormatIndex")
      .def_readonly("interface", &FormatInfo::interface_number, "The VideoStreaming interface that offers it.")
      .def_readonly("bits_per_pixel", &FormatInfo::bits_per_pixel, "0 for compressed formats.")
      .def_property_readonly("guid", [](const FormatInfo &f) {
        // The GUID is raw binary, so it is returned as bytes; a std::string would be decoded as
        // UTF-8 text.
        return py::bytes(reinterpret_cast<const char *>(f.guid.data()), f.guid.size());
      })
      .def_readonly("frames", &FormatInfo::frames, "The FrameSize entries, in descriptor order.")
      .def_readonly("stills", &FormatInfo::stills, "Still image sizes as (width, height) tuples.")
      .def_property_readonly(
          "default_frame",
          [](const FormatInfo &f) -> py::object {
            // The default is matched against each frame's own descriptor index, not its position
            // in the list. Without a match the first frame size is used, and a format with no
            // frame sizes gives None.
            for (auto &s : f.frames)
              if (s.index == f.default_frame) return py::cast(s);
            return f.frames.empty() ? py::none() : py::cast(f.frames.front());
          },
          "The FrameSize the camera prefers.")
      .def("__repr__", [](const FormatInfo &f) {
        return "<zelvo.Format " + std::string(format_name(f.format)) + ": " + describe_modes({f}) + ">";
      });

  m.def("list_cameras", &list_cameras, R"(Every attached camera, as a list of CameraInfo.

Each entry has vid, pid, serial, manufacturer, product, bus, address and
index (what Camera(index=...) takes).)");

  py::class_<Camera>(m, "Camera", R"(An open camera; a context manager that closes it.

    Camera()                      the first camera
    Camera(index=1)               by position in list_cameras()
    Camera(serial="ABC123")       by serial number
    Camera(vid=0x1234, pid=0x5678[, serial=...])  by USB ids

Raises NoDeviceError when nothing matches, AccessDeniedError or BusyError
when it cannot be opened. Streams keep the camera open while they run;
close() stops them first.)")
      .def(py::init<py::handle, py::handle, py::handle, py::handle>(),
           py::kw_only(), py::arg("index") = py::none(), py::arg("serial") = py::none(), py::arg("vid") = py::none(),
           py::arg("pid") = py::none())
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Camera &c, py::args) { c.close(); })
      .def("close", &Camera::close, "Stops the camera's streams and closes it. Closing twice is harmless.")
      .def_property_readonly("closed", &Camera::closed)
      .def_property_readonly("info", &Camera::info, "The camera's CameraInfo (index is -1 when opened by serial or ids).")
      .def_property_readonly("formats", &Camera::formats, "The formats it streams: a list of Format.")
      .def_property_readonly(
          "controls", &Camera::controls,
          "The camera's controls by name: controls.brightness, controls['brightness'].")
      .def(
          "stream",
          [](Camera &c, py::object format, py::object width, py::object height, py::object fps, py::object depth,
             py::object timeout, py::object decode, py::object threads, py::object copy) {
            // The arguments arrive as plain Python objects, with no conversion by pybind11, and
            // are handed on as they came. The stream gets the shared core, not this Camera.
            return open_stream(c.core(), format, width, height, fps, depth, timeout, decode, threads, copy);
          },
          py::kw_only(), py::arg("format") = "any", py::arg("width") = py::none(), py::arg("height") = py::none(),
          py::arg("fps") = py::none(), py::arg("depth") = 4, py::arg("timeout") = 5.0, py::arg("decode") = py::none(),
          py::arg("threads") = 1, py::arg("copy") = false,
          R"(Starts a stream; returns a Stream (a context manager and an iterator of Frame).

format: 'any', 'uncompressed', 'compressed', 'yuyv', 'uyvy', 'mjpeg', ...
width, height: the frame size (default: the format's default frame size).
fps: the frame rate, a number: the nearest rate the camera offers within
    1 fps (default: the camera's default rate).
depth: how many frames the stream keeps for a slow reader; when full, the
    oldest is dropped, so the camera is never held back.
timeout: seconds iteration waits for a frame before raising TimeoutError
    (None: wait for ever).
decode: 'rgb', 'bgr' or 'gray' for an MJPEG stream whose frames come
    decoded, in camera order, by `threads` threads (to_numpy() is then the
    (H, W, 3) or (H, W) image); None: frames as the camera sends them.
Frames are lent by the stream without a copy; release them (release(), or
a `with frame:` block) to give their buffers back early. copy=True copies
every frame into memory of its own instead (a reader that keeps many frames
gets copies anyway once it holds as many as the stream lends).
Raises InvalidModeError when no mode matches (the message lists them).)")
      .def(
          "capture_still",
          [](Camera &c, py::object format, py::object width, py::object height, py::object timeout) {
            return capture_still(c.core(), format, width, height, timeout);
          },
          py::kw_only(), py::arg("format") = py::none(), py::arg("width") = py::none(), py::arg("height") = py::none(),
          py::arg("timeout") = 5.0,
          R"(Takes one still image and returns it as a Frame.

The camera sends it through its video stream: a running stream of this
camera carries it (its video frames keep coming to its reader), else a
stream of `format` runs for the capture. width, height: one of the
format's still sizes (default: its first). NotSupportedError when the
format has no still sizes.)")
      .def("__repr__", [](Camera &c) { return "<zelvo.Camera " + repr(c.info()).substr(18); });
}

}  // namespace zelvo_py
