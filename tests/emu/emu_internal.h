// Shared between the emulator's sources; not for tests.
#pragma once

#include <mutex>

#include "emu.h"

namespace zelvo_emu {
namespace detail {

inline void put16(Bytes& b, uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void set16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
inline void set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

// What the emulator needs to know about a configuration descriptor. Parsed
// with bounds checks: malformed input yields a partial model, never a crash.
struct EndpointInfo {
  uint8_t address = 0, attributes = 0;
  uint16_t wMaxPacketSize = 0;
  int ss_bytes_per_interval = -1;  // -1: no SuperSpeed companion
  uint8_t type() const { return attributes & 3; }
  // Bytes per service interval: the companion's, or size x high-bandwidth transactions.
  size_t interval_bytes() const {
    if (ss_bytes_per_interval >= 0) return size_t(ss_bytes_per_interval);
    return size_t(wMaxPacketSize & 0x7FF) * (((wMaxPacketSize >> 11) & 3) + 1);
  }
};
struct AltInfo {
  uint8_t alt = 0, cls = 0, subclass = 0;
  std::vector<EndpointInfo> endpoints;
};
struct FrameInfo {
  uint8_t index = 0;
  uint16_t width = 0, height = 0;
  uint32_t max_buffer = 0, default_interval = 0;
  std::vector<uint32_t> intervals;              // discrete
  uint32_t min_interval = 0, max_interval = 0, step = 0;  // continuous when intervals empty
};
struct FormatInfo {
  uint8_t index = 0, subtype = 0, bpp = 0, default_frame = 1;
  uvc::Guid guid{};
  std::vector<FrameInfo> frames;
  std::vector<std::pair<uint16_t, uint16_t>> still_sizes;  // its still image frame descriptor
  const FrameInfo* frame(uint8_t index) const {
    for (auto& f : frames) if (f.index == index) return &f;
    return nullptr;
  }
};
struct StreamingInfo {
  uint8_t endpoint = 0, terminal_link = 0, still_method = 0;
  std::vector<FormatInfo> formats;
  const FormatInfo* format(uint8_t index) const {
    for (auto& f : formats) if (f.index == index) return &f;
    return nullptr;
  }
};
struct ConfigInfo {
  uint8_t value = 1;
  std::map<int, std::vector<AltInfo>> interfaces;
  uint16_t bcdUVC = 0x0100;
  uint32_t clock = 0;
  int vc_interface = -1;
  uint8_t status_endpoint = 0;
  std::map<int, StreamingInfo> streaming;   // by interface number
};
ConfigInfo parse_config(const Bytes& config);

// Device internals the other sources reach.
std::recursive_mutex& device_mutex(const Device& d);
const ConfigInfo& device_config(const Device& d);
void device_wake(const Device& d);  // something may have become reapable
// The UVC model's answer to a class request; Pass when it has none.
Reply uvc_class_request(UvcModel& m, const Setup& s, const Bytes& out);

Bytes string_descriptor(const std::string& utf8);

}  // namespace detail
}  // namespace zelvo_emu
