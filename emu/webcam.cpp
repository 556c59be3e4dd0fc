// The controls of a typical webcam: ranges with steps, a menu narrower than
// the standard's (no auto exposure, no "auto" power line frequency), a
// get-only control and automatic modes that govern others.
#include "emu_internal.h"

namespace zelvo_emu {

namespace {
Bytes le(int64_t v, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
  return b;
}
Bytes pair32(int64_t a, int64_t b) {
  Bytes out = le(a, 4), second = le(b, 4);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}
}  // namespace

// AE mode (D1), AE priority (D2), exposure (D3), focus (D5), pan/tilt (D11),
// auto focus (D17), privacy (D18).
// Functions, not constants: the preload builds cameras before other files' constants exist.
Bytes webcam_ct_controls() { return {0x2E, 0x08, 0x06}; }
// Brightness (D0), contrast (D1), hue (D2), saturation (D3), white balance
// temperature (D6), power line frequency (D10), its auto mode (D12), analog
// lock status (D17).
Bytes webcam_pu_controls() { return {0x4F, 0x14, 0x02}; }

void add_webcam_controls(DeviceSpec& s, uint8_t ct, uint8_t pu) {
  s.controls = {
      {ct, 0x02, {0x08}, {0x01}, {0x08}, {0x09}, {0x08}, 0x03, true},             // AE mode
      {ct, 0x03, {0x00}, {0x00}, {0x01}, {0x01}, {0x00}, 0x03},                   // AE priority
      {ct, 0x04, le(156, 4), le(3, 4), le(2047, 4), le(1, 4), le(156, 4), 0x0B},  // exposure
      {ct, 0x08, {0x01}, {0x00}, {0x01}, {0x01}, {0x01}, 0x03},                   // auto focus
      {ct, 0x06, le(10, 2), le(0, 2), le(250, 2), le(5, 2), le(10, 2), 0x0B},     // focus
      {ct, 0x0D, pair32(0, 7200), pair32(-180000, -180000), pair32(180000, 180000), pair32(3600, 3600),
       pair32(0, 0), 0x03, false, {4, 4}},                                        // pan/tilt
      {ct, 0x11, {0x00}, {0x00}, {0x01}, {0x01}, {0x00}, 0x03},                   // privacy
      {pu, 0x02, le(0, 2), le(-64, 2), le(64, 2), le(4, 2), le(0, 2), 0x03},      // brightness
      {pu, 0x03, le(32, 2), le(0, 2), le(95, 2), le(1, 2), le(32, 2), 0x03},      // contrast
      {pu, 0x06, le(0, 2), le(-180, 2), le(180, 2), le(1, 2), le(0, 2), 0x03},    // hue
      {pu, 0x07, le(64, 2), le(0, 2), le(100, 2), le(1, 2), le(64, 2), 0x03},     // saturation
      {pu, 0x0B, {0x01}, {0x00}, {0x01}, {0x01}, {0x01}, 0x03},                   // white balance auto
      {pu, 0x0A, le(4600, 2), le(2800, 2), le(6500, 2), le(10, 2), le(4600, 2), 0x0B},  // white balance
      {pu, 0x05, {0x01}, {0x00}, {0x02}, {0x01}, {0x01}, 0x03},                   // power line frequency
      {pu, 0x12, {0x00}, {}, {}, {}, {}, 0x01},                                   // analog lock status
  };
  // Exposure is the camera's own in auto and aperture priority mode.
  s.auto_rules = {{ct, 0x02, 0x02 | 0x08, ct, 0x04}, {ct, 0x08, 0x01, ct, 0x06}, {pu, 0x0B, 0x01, pu, 0x0A}};
}

}  // namespace zelvo_emu
