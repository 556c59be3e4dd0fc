// Delivery of a stream's frames (delivery.cpp): the completed-frame slot
// that the assembler's sink fills, the callback thread and polling.
#pragma once

#include "assembler.h"
#include "internal.h"

namespace zelvo {

// The sink of a stream's assembler: a completed frame goes into the
// completed-frame slot and wakes the callback thread and pollers.
frame_sink completed_frame_sink(zelvo_stream_handle *strmh);

}  // namespace zelvo
