/*
 * Turns a partly filled mode request into a negotiated stream control block, and formats the
 * camera's modes as text for error messages. negotiate_mode first fills in a missing size from the
 * camera's descriptors, then asks the device; if no mode fits, the error carries both the request
 * and the full list of modes. The request is changed in place, so the caller sees the size that
 * was chosen.
 */
#include "modes.h"

#include <cstdio>
#include <vector>

#include "common.h"

namespace zelvo_tools {

namespace {

std::string wanted_text(const mode_request &m) {
  // "any mode" reads as nonsense: with no format asked for, it is just a mode.
  std::string s = m.format == ZELVO_FRAME_FORMAT_ANY ? "mode" : std::string(zelvo::format_name(m.format)) + " mode";
  // Width alone tells whether a size was asked for; height is not tested.
  if (m.width) s += " of " + std::to_string(m.width) + "x" + std::to_string(m.height);
  if (m.fps) s += " at " + std::to_string(m.fps) + " fps";
  return s;
}

[[noreturn]] void no_mode(const zelvo::device_handle &cam, const mode_request &m) {
  throw tool_error("the camera offers no " + wanted_text(m) + "; it offers:\n  " + mode_list(cam));
}

// The default frame size of the first format that the request covers.
void default_size(const zelvo::device_handle &cam, mode_request &m) {
  for (const zelvo_format_desc &f : cam.formats()) {
    if (!zelvo_frame_format_matches(m.format, &f)) continue;
    const zelvo_frame_desc *pick = nullptr;
    for (const zelvo_frame_desc &fr : zelvo::frames_of(f)) {
      // The first frame stands in when no frame carries the default index. A format without frames
      // leaves pick null, and the search moves on to the next format.
      if (!pick) pick = &fr;
      if (fr.bFrameIndex == f.bDefaultFrameIndex) {
        pick = &fr;
        break;
      }
    }
    if (pick) {
      m.width = pick->wWidth;
      m.height = pick->wHeight;
      return;
    }
  }
  no_mode(cam, m);
}

}  // namespace

std::string format_list() {
  std::string s;
  for (int i = 0; i < ZELVO_FRAME_FORMAT_COUNT; ++i) {
    if (i == ZELVO_FRAME_FORMAT_RGB) continue;  // produced by conversion only
    if (!s.empty()) s += ", ";
    s += zelvo::format_name(static_cast<zelvo_frame_format>(i));
  }
  return s;
}

std::string rate_text(uint32_t interval) {
  if (!interval) return "?";
  char buf[32];
  // Intervals count units of 100 ns, so 333333 gives "30.00".
  std::snprintf(buf, sizeof buf, "%.2f", 1e7 / interval);
  std::string s = buf;  // 30.00 -> 30, 7.50 -> 7.5
  while (s.back() == '0') s.pop_back();
  // The two decimals guarantee a point, which stops the loop above before it eats zeros of the
  // whole part: "100.00" becomes "100." and then "100".
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string mode_list(const zelvo::device_handle &cam) {
  std::string s;
  for (const zelvo_format_desc &f : cam.formats()) {
    for (const zelvo_frame_desc &fr : zelvo::frames_of(f)) {
      if (!s.empty()) s += "\n  ";
      s += std::string(zelvo::format_name(zelvo_get_frame_format(&f))) + " " + std::to_string(fr.wWidth) + "x" +
           std::to_string(fr.wHeight) + " (";
      std::vector<uint32_t> iv = zelvo::intervals_of(fr);
      // No listed intervals means a continuous range. The longest interval is the lowest rate, so
      // it is printed first.
      if (iv.empty()) {
        s += rate_text(fr.dwMaxFrameInterval) + " to " + rate_text(fr.dwMinFrameInterval);
      } else {
        for (std::size_t i = 0; i < iv.size(); ++i) s += (i ? ", " : "") + rate_text(iv[i]);
      }
      s += " fps)";
    }
  }
  return s.empty() ? "none" : s;
}

zelvo_stream_ctrl_block negotiate_mode(const zelvo::device_handle &cam, mode_request &m) {
  if (!m.width) default_size(cam, m);
  try {
    return cam.stream_ctrl(m.format, m.width, m.height, m.fps);
  } catch (const zelvo::error &e) {
    // no_mode does not return, so the code below handles the other errors only.
    if (e.code() == ZELVO_ERROR_INVALID_MODE) no_mode(cam, m);
    std::string why = e.code() == ZELVO_ERROR_PIPE ? stall_reason(cam) : "";
    throw tool_error("can't negotiate a " + wanted_text(m) + ": " + e.what() + (why.empty() ? "" : "; " + why));
  }
}

}  // namespace zelvo_tools
