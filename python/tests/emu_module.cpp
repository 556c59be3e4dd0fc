// zelvo_emu: the Python tests' handle on the emulated cameras. It drives the
// bench that zelvo-emu-run's preload created in this process (its library is
// linked, so there is one emulator), and offers the C conversion of the
// library on plain bytes for comparisons.
#include <libzelvo/libzelvo.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "emu.h"

namespace py = pybind11;
using zelvo_emu::Bytes;

namespace {

// The length is passed along with the pointer, so zero bytes inside the data survive, and Python
// gets a copy that does not depend on the buffer passed in.
py::bytes to_py(const Bytes &b) { return py::bytes(reinterpret_cast<const char *>(b.data()), b.size()); }
// Goes through a std::string that takes its length from the bytes object, so embedded zeros are
// kept here too.
Bytes from_py(const py::bytes &b) {
  std::string s = b;
  return Bytes(s.begin(), s.end());
}

// Asked for anew at each use, so this module keeps no bench pointer of its own; add_camera and
// remove both reach the bench through here.
zelvo_emu::Bench &bench() { return zelvo_emu::Bench::start_default_cameras(0); }

// A camera of the bench. Devices live as long as the bench (the process).
struct Camera {
  // Borrowed, not owned: copying a Camera copies only this pointer, and a Python Camera going out
  // of scope leaves its device plugged in.
  zelvo_emu::Device *dev;

  // Calls only the setters whose argument was given, so video(frames=10) after video(fps=30) sends
  // no new rate to the source.
  void video(std::optional<double> fps, std::optional<int64_t> frames, std::optional<bool> picture,
             std::optional<uint32_t> unplug_after, std::optional<size_t> frame_size) {
    zelvo_emu::VideoSource &v = dev->video();
    // Tests whether a value was given, not whether it is nonzero: fps=0 still reaches v.fps(0),
    // while None skips it.
    if (fps) v.fps(*fps);
    if (frames) v.frames(*frames);
    if (picture) v.picture(*picture);
    if (unplug_after) v.unplug_after(*unplug_after);
    if (frame_size) v.frame_size(*frame_size);
  }
};

// Shared by c_any2rgb and c_any2bgr. The input is first copied into a local string, so the
// conversion touches no Python object while the GIL is released. The size and format are handed on
// unchecked; it is the library's return code that decides between bytes and an exception.
py::bytes c_convert(const py::bytes &data, uint32_t width, uint32_t height, int format, bool bgr) {
  std::string in_bytes = data;
  zelvo_frame in{};
  // Empty input becomes a null pointer with a size of 0. The fields not set here, row_stride among
  // them, stay zero from the value initialisation.
  in.data = in_bytes.empty() ? nullptr : &in_bytes[0];
  in.data_size = in_bytes.size();
  in.width = width;
  in.height = height;
  in.frame_format = zelvo_frame_format(format);
  // No size is asked for, because the result's length is known only from data_size after the
  // conversion. The record is a plain C allocation, so the error path and the normal path each
  // free it.
  zelvo_frame *out = zelvo_allocate_frame(0);
  if (!out) throw std::bad_alloc();
  zelvo_error r;
  {
    // This inner block ends the release before the code below throws or builds a Python object,
    // both of which need the GIL.
    py::gil_scoped_release nogil;
    r = bgr ? zelvo_any2bgr(&in, out) : zelvo_any2rgb(&in, out);
  }
  if (r != ZELVO_SUCCESS) {
    zelvo_free_frame(out);
    throw std::runtime_error(std::string("conversion failed: ") + zelvo_strerror(r));
  }
  // The constructor copies the bytes, so the C record can be freed before the result is returned.
  py::bytes result(static_cast<const char *>(out->data), out->data_size);
  zelvo_free_frame(out);
  return result;
}

}  // namespace

// Importing the module only registers names: no bench is touched until add_camera or remove calls
// bench(), so available() can be asked first.
PYBIND11_MODULE(zelvo_emu, m) {
  m.doc() = "Emulated USB cameras for the zelvo module's tests (needs zelvo-emu-run).";
  m.def("available", &zelvo_emu::Bench::available, "True when umockdev's preload is active in this process.");

  // No constructor is bound, so Python code obtains a Camera only from add_camera.
  py::class_<Camera>(m, "Camera")
      .def_property_readonly("busnum", [](const Camera &c) { return c.dev->busnum(); })
      .def_property_readonly("devnum", [](const Camera &c) { return c.dev->devnum(); })
      .def_property_readonly("plugged", [](const Camera &c) { return c.dev->plugged(); })
      .def("video", &Camera::video, py::kw_only(), py::arg("fps") = py::none(), py::arg("frames") = py::none(),
           py::arg("picture") = py::none(), py::arg("unplug_after") = py::none(), py::arg("frame_size") = py::none(),
           "Sets the video the camera sends: fps (0: as fast as taken), frame limit, test picture (real JPEG for "
           "MJPEG) instead of the byte pattern, unplug after that many frames.")
      .def("frame_bytes", [](const Camera &c, uint32_t n) { return to_py(c.dev->video().frame_bytes(n)); },
           "The bytes of the camera's frame n (from 0; a stream's sequence s is frame s - 1).")
      .def_property_readonly("frames_sent", [](const Camera &c) { return c.dev->video().frames_sent(); })
      .def_property_readonly("stills_sent", [](const Camera &c) { return c.dev->video().stills_sent(); })
      .def("unplug", [](const Camera &c) { c.dev->unplug(); })
      .def("remove", [](const Camera &c) { bench().remove(*c.dev); })
      .def("uvc_get", [](const Camera &c, uint8_t entity, uint8_t selector,
                         uint8_t request) { return to_py(c.dev->uvc().get(entity, selector, request)); })
      .def("uvc_set", [](const Camera &c, uint8_t entity, uint8_t selector, uint8_t request,
                         const py::bytes &value) { c.dev->uvc().set(entity, selector, request, from_py(value)); })
      .def("stall", [](const Camera &c, uint8_t entity, uint8_t selector,
                       uint8_t request) { c.dev->uvc().stall(entity, selector, request); })
      .def("control_log",
           [](const Camera &c) {
             // A snapshot: each record's data is copied into new bytes, so a list already returned
             // does not change with later requests or clear_control_log.
             py::list out;
             for (const zelvo_emu::ControlRecord &r : c.dev->control_log())
               out.append(py::make_tuple(r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex,
                                         to_py(r.data), r.stalled));
             return out;
           },
           "Every control request: (bmRequestType, bRequest, wValue, wIndex, data, stalled).")
      .def("clear_control_log", [](const Camera &c) { c.dev->clear_control_log(); })
      .def(
          "queue_status", [](const Camera &c, const py::bytes &packet) { c.dev->queue_status(from_py(packet)); },
          "Sends a status interrupt packet (bStatusType, bOriginator, bEvent, bSelector, bAttribute, bValue...).");

  m.def(
      "add_camera",
      [](std::string serial, uint16_t vid, uint16_t pid, std::string manufacturer, std::string product, bool bulk,
         const std::string &uncompressed, bool webcam, bool full_range) {
        // The camera is built in three steps: options give a spec, the spec's descriptor bytes are
        // patched if another format is wanted, and the bench takes the spec. Patching has to come
        // before add(), which the spec is moved into.
        zelvo_emu::CameraOptions o;
        o.webcam_controls = webcam;
        o.full_range_yuv = full_range;
        o.serial = std::move(serial);
        o.vid = vid;
        o.pid = pid;
        o.manufacturer = std::move(manufacturer);
        o.product = std::move(product);
        o.bulk = bulk;
        zelvo_emu::DeviceSpec spec = zelvo_emu::default_camera(o);
        if (uncompressed != "yuyv") {  // the same camera, its uncompressed format another
          // The GUID and, right after it, bBitsPerPixel of the format descriptor.
          static const std::map<std::string, std::pair<zelvo_emu::uvc::Guid, uint8_t>> kinds = {
              {"uyvy", {zelvo_emu::uvc::GUID_UYVY, 16}},
              {"bgr", {{0x7d, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70},
                       24}},
              {"gray8", {{'Y', '8', '0', '0', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
                         8}},
          };
          // Names match exactly, so "UYVY" is refused. The error comes before add(), so a bad name
          // leaves no camera plugged in.
          auto kind = kinds.find(uncompressed);
          if (kind == kinds.end()) throw py::value_error("uncompressed is yuyv, uyvy, bgr or gray8");
          // A reference, so the edits below land in the spec itself.
          Bytes &config = spec.configs.at(0);
          const auto &from = zelvo_emu::uvc::GUID_YUY2;
          // Finds the first place where the whole GUID occurs. A GUID then replaces a GUID and one
          // byte replaces one byte, so the descriptors keep their lengths and offsets.
          auto at = std::search(config.begin(), config.end(), from.begin(), from.end());
          if (at == config.end()) throw std::runtime_error("the default camera has no YUY2 format");
          // std::copy returns the position just past what it wrote, which is the bits-per-pixel
          // byte. For gray8 with the GUID found at offset p, bytes p to p+15 are replaced and p+16
          // becomes 8.
          at = std::copy(kind->second.first.begin(), kind->second.first.end(), at);
          *at = kind->second.second;
        }
        // The spec is moved from here on and must not be read again.
        zelvo_emu::Device &dev = bench().add(std::move(spec));
        dev.video();  // the payload generator on the streaming endpoint: the byte pattern, as fast as taken
        return Camera{&dev};
      },
      py::kw_only(), py::arg("serial") = "ZELVO0001", py::arg("vid") = 0x1d6b, py::arg("pid") = 0x0102,
      py::arg("manufacturer") = "Zelvo", py::arg("product") = "Emulated Camera", py::arg("bulk") = false,
      py::arg("uncompressed") = "yuyv", py::arg("webcam") = false, py::arg("full_range") = false,
      "Plugs in a default camera (YUYV 640x480/320x240, MJPEG 640x480/1280x720, camera terminal with AE mode and "
      "exposure, processing unit with brightness and contrast); uncompressed: 'uyvy', 'bgr' or 'gray8' in place of "
      "YUYV; webcam=True: a webcam's controls, with ranges, steps and narrow menus; full_range=True: the test "
      "picture's YUYV in full range instead of 16..235.");
  // Computed from the frame number and size alone, so a test can have expected bytes without
  // plugging in a camera.
  m.def("pattern", [](uint32_t frame, size_t size) { return to_py(zelvo_emu::VideoSource::pattern(frame, size)); });
  m.def("c_any2rgb", [](const py::bytes &d, uint32_t w, uint32_t h, int f) { return c_convert(d, w, h, f, false); },
        "zelvo_any2rgb on these bytes, through plain C frame records.");
  m.def("c_any2bgr", [](const py::bytes &d, uint32_t w, uint32_t h, int f) { return c_convert(d, w, h, f, true); });
  m.attr("DEFAULT_CT_ID") = int(zelvo_emu::DEFAULT_CT_ID);
  m.attr("DEFAULT_PU_ID") = int(zelvo_emu::DEFAULT_PU_ID);
  // Values for the format argument of c_any2rgb and c_any2bgr. They are cast to int because the
  // enum is not registered with pybind11 here.
  m.attr("FORMAT_YUYV") = int(ZELVO_FRAME_FORMAT_YUYV);
  m.attr("FORMAT_MJPEG") = int(ZELVO_FRAME_FORMAT_MJPEG);
}
