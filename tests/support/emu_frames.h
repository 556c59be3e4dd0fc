// Frame descriptors of emulated cameras, by their kind of intervals.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "emu.h"

namespace zelvo_test {

// Discrete intervals (100 ns units); a max_buffer of 0 lets the emulator
// state width * height * bpp / 8.
inline zelvo_emu::FrameSpec discrete_spec(uint8_t index, uint16_t width, uint16_t height,
                                          std::vector<uint32_t> intervals, uint32_t max_buffer = 0) {
  zelvo_emu::FrameSpec f;
  f.index = index;
  f.width = width;
  f.height = height;
  f.intervals = std::move(intervals);
  f.max_buffer = max_buffer;
  return f;
}

// A continuous range from min to max in steps of step; a default interval of
// 0 lets the emulator state min.
inline zelvo_emu::FrameSpec continuous_spec(uint8_t index, uint16_t width, uint16_t height, uint32_t min,
                                            uint32_t max, uint32_t step, uint32_t default_interval = 0) {
  zelvo_emu::FrameSpec f = discrete_spec(index, width, height, {});
  f.min_interval = min;
  f.max_interval = max;
  f.step = step;
  f.default_interval = default_interval;
  return f;
}

}  // namespace zelvo_test
