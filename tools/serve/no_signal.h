// The picture every open stream shows while its camera is unplugged: dark
// grey with "NO SIGNAL" across the middle, as one JPEG at the camera's size.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo_serve {

// Grey level of the picture's background (what a test looks for).
constexpr uint8_t kNoSignalGrey = 48;

// The JPEG, at `quality`; empty when the size is zero or encoding fails.
std::vector<uint8_t> no_signal_jpeg(int width, int height, int quality);

}  // namespace zelvo_serve
