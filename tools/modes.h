// Choosing a camera's mode from a command line's format, size and rate, and
// saying what the camera offers when it has no such mode (zelvo-capture,
// zelvo-serve).
#pragma once

#include <libzelvo/zelvo.hpp>

#include <string>

namespace zelvo_tools {

struct mode_request {
  zelvo_frame_format format = ZELVO_FRAME_FORMAT_ANY;
  int width = 0, height = 0;  // 0: the format's default frame size
  int fps = 0;                // 0: the frame's default rate
};

// The format names --format takes: "any, uncompressed, compressed, yuyv, ...".
std::string format_list();

// A frame interval as frames per second: "30", "7.5".
std::string rate_text(uint32_t interval);

// "yuyv 640x480 (30, 15 fps)\n  mjpeg 1280x720 (30 fps)"
std::string mode_list(const zelvo::device_handle &cam);

// Negotiates the request; a request without a size takes the default frame
// size of the first format it covers (and is filled in). Throws tool_error:
// no such mode (with the list of modes), a stalled negotiation (with the
// camera's reason).
zelvo_stream_ctrl_block negotiate_mode(const zelvo::device_handle &cam, mode_request &m);

}  // namespace zelvo_tools
