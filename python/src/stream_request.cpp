// What a stream is asked for: its arguments as Python gives them, and the
// mode of the camera they choose (the frame size, the nearest rate).
#include <algorithm>
#include <cctype>
#include <cmath>

#include "zelvo_py.h"

namespace zelvo_py {

std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first format of `family` and its default frame size.
const FormatInfo *first_format(const std::vector<FormatInfo> &formats, zelvo_frame_format family) {
  for (const FormatInfo &f : formats)
    if (_format_covers_guid(family, f.guid.data())) return &f;
  return nullptr;
}

const FrameSizeInfo *default_size(const FormatInfo &f) {
  for (const FrameSizeInfo &s : f.frames)
    if (s.index == f.default_frame) return &s;
  return f.frames.empty() ? nullptr : &f.frames.front();
}

// Seconds to wait, or None for no limit (-1).
double timeout_arg(py::handle timeout) {
  if (timeout.is_none()) return -1.0;
  const double t = number_arg(timeout, "timeout");
  if (t < 0) throw py::value_error("timeout must not be negative (None: no limit)");
  return t;
}

namespace {

// Sizes and counts well inside int, so that any int is refused as a
// ValueError rather than overflowing.
constexpr long long kLargest = 1LL << 30;

// decode="rgb", "bgr" or "gray" (None: frames as the camera sends them).
zelvo_frame_format decode_format(py::handle decode) {
  if (decode.is_none()) return ZELVO_FRAME_FORMAT_MJPEG;
  const std::string given = str_arg(decode, "decode");
  const std::string name = lower(given);
  if (name == "rgb") return ZELVO_FRAME_FORMAT_RGB;
  if (name == "bgr") return ZELVO_FRAME_FORMAT_BGR;
  if (name == "gray" || name == "grey") return ZELVO_FRAME_FORMAT_GRAY8;
  throw py::value_error("decode must be 'rgb', 'bgr', 'gray' or None, not '" + given + "'");
}

}  // namespace

request parse(py::handle format, py::handle width, py::handle height, py::handle fps, py::handle depth,
              py::handle timeout, py::handle decode, py::handle threads, py::handle copy) {
  request r;
  r.decode = decode_format(decode);
  r.threads = unsigned(int_arg(threads, "threads", 1, ZELVO_STREAM_MAX_DECODE_THREADS));
  r.copy = bool_arg(copy, "copy");
  const std::string given = str_arg(format, "format");
  r.name = lower(given);
  int family = format_from_name(r.name);
  if (family < 0) throw py::value_error("unknown format '" + given + "'; known: " + format_names());
  r.family = zelvo_frame_format(family);
  if (width.is_none() != height.is_none()) throw py::value_error("give width and height together");
  if (!width.is_none()) {
    r.width = int(int_arg(width, "width", -kLargest, kLargest));
    r.height = int(int_arg(height, "height", -kLargest, kLargest));
    if (r.width <= 0 || r.height <= 0) throw py::value_error("width and height must be positive");
  }
  if (!fps.is_none()) {
    r.fps = number_arg(fps, "fps");
    if (r.fps < 0) throw py::value_error("fps must not be negative");
    if (std::isinf(r.fps)) throw py::value_error("fps must be finite");
  }
  const long long d = int_arg(depth, "depth", -kLargest, kLargest);
  if (d < 1) throw py::value_error("depth must be at least 1");
  r.depth = size_t(d);
  r.timeout = timeout_arg(timeout);
  return r;
}

namespace {

// The interval of `size` whose rate is nearest to `fps`: one of its list,
// or of its continuous range on the range's steps.
uint32_t nearest_interval(const FrameSizeInfo &size, double fps) {
  const double want = 1e7 / fps;
  if (!size.intervals.empty()) {
    uint32_t best = size.intervals.front();
    for (uint32_t i : size.intervals)
      if (std::fabs(1e7 / i - fps) < std::fabs(1e7 / best - fps)) best = i;
    return best;
  }
  if (!size.min_interval || size.max_interval < size.min_interval) return 0;
  double i = std::min(std::max(want, double(size.min_interval)), double(size.max_interval));
  if (size.step) i = size.min_interval + std::round((i - size.min_interval) / size.step) * double(size.step);
  return uint32_t(std::min(i, double(size.max_interval)));
}

}  // namespace

rate_choice choose_rate(const std::vector<FormatInfo> &formats, zelvo_frame_format family, int width, int height,
                        double fps) {
  for (const FormatInfo &f : formats) {
    if (!_format_covers_guid(family, f.guid.data())) continue;
    for (const FrameSizeInfo &s : f.frames) {
      if (s.width != width || s.height != height) continue;
      const uint32_t i = nearest_interval(s, fps);
      if (i && std::fabs(1e7 / i - fps) < 1.0) return {&f, i};
    }
  }
  return {};
}

}  // namespace zelvo_py
