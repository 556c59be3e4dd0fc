// A control request's setup packet as text, for comparing requests with
// readable failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "emu.h"

namespace zelvo_test {

// "bmRequestType bRequest wValue wIndex wLength" in hex, e.g. "A1 81 0200 0100 0002".
inline std::string setup_text(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  char buf[64];
  snprintf(buf, sizeof buf, "%02X %02X %04X %04X %04X", type, request, value, index, length);
  return buf;
}

inline std::string setup_text(const zelvo_emu::Setup &s) {
  return setup_text(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
}

}  // namespace zelvo_test
