// TEMPORARY: stands in for the streaming engine's zelvo_stop_streaming until
// src/stream.cpp lands; delete this file with that landing. Weak, so the real
// definition wins wherever both are linked. zelvo_close calls it only when a
// stream is open, which can't happen before the streaming engine exists.
#include "internal.h"

extern "C" ZELVO_API __attribute__((weak)) void zelvo_stop_streaming(zelvo_device_handle *) {}
