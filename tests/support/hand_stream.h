// A stream handle made by hand, as open leaves it, for tests and benchmarks
// of the streaming engine's pure core (payload assembly, delivery) without a
// device: its device handle and its one streaming interface (format 1,
// frame 1, 640x480) are records of its own.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "list.h"

namespace zelvo_test {

class hand_stream {
 public:
  explicit hand_stream(bool isight = false) {
    devh_.isight_quirk = isight ? 1 : 0;
    s = zelvo::calloc_record<zelvo_stream_handle>();
    s->device_handle = &devh_;
    s->streaming_interface = &vs_;
    if (_zelvo_stream_init_state(s) != ZELVO_SUCCESS) std::abort();
    s->assembly.sequence = 1;
    vs_.bInterfaceNumber = 1;
    add_frame(&vs_, fmt_, frame_, 1, 1, 640, 480);
    s->committed_ctrl.bFormatIndex = 1;
    s->committed_ctrl.bFrameIndex = 1;
    s->committed_ctrl.bInterfaceNumber = 1;
    s->stream_format = ZELVO_FRAME_FORMAT_YUYV;
  }
  ~hand_stream() {
    for (auto *&t : s->slots.transfers)
      if (t) {
        std::free(t->buffer);
        libusb_free_transfer(t);
      }
    _zelvo_stream_free_state(s);
    std::free(s);
  }
  hand_stream(const hand_stream &) = delete;
  hand_stream &operator=(const hand_stream &) = delete;

  static void add_frame(zelvo_streaming_interface *vs, zelvo_format_desc &fmt, zelvo_frame_desc &fr,
                        uint8_t format_index, uint8_t frame_index, uint16_t w, uint16_t h) {
    fmt.streaming_interface = vs;
    fmt.bFormatIndex = format_index;
    fr.format = &fmt;
    fr.bFrameIndex = frame_index;
    fr.wWidth = w;
    fr.wHeight = h;
    zelvo::list_append(fmt.frames, &fr);
    zelvo::list_append(vs->formats, &fmt);
  }

  void run() { __atomic_store_n(&s->running, uint8_t(1), __ATOMIC_RELEASE); }
  // The next failed transfer is one too many: it is released, not retried
  // (a retry would need a real libusb transfer).
  void spend_retries() { s->recovery.failures_in_row = zelvo::kRetryBudget; }
  void halt() { __atomic_store_n(&s->running, uint8_t(0), __ATOMIC_RELEASE); }

  // A transfer that sits in a slot as if submitted (it never is).
  libusb_transfer *occupy_slot(int slot, int packets = 0, size_t length = 16) {
    libusb_transfer *t = libusb_alloc_transfer(packets);
    t->buffer = static_cast<uint8_t *>(std::calloc(1, length));
    t->length = int(length);
    t->num_iso_packets = packets;
    t->user_data = s;
    t->callback = _zelvo_stream_callback;
    s->slots.transfers[slot] = t;
    return t;
  }

  // Completes a frame with the given image and metadata bytes.
  void complete(const std::vector<uint8_t> &image, const std::vector<uint8_t> &meta = {}) {
    if (!image.empty()) std::memcpy(s->assembly.image, image.data(), image.size());
    s->assembly.image_bytes = image.size();
    if (!meta.empty()) std::memcpy(s->assembly.meta, meta.data(), meta.size());
    s->assembly.meta_bytes = meta.size();
    _zelvo_swap_buffers(s);
  }

  zelvo_stream_handle *s;
  zelvo_streaming_interface vs_{};
  zelvo_format_desc fmt_{};
  zelvo_frame_desc frame_{};

 private:
  zelvo_device_handle devh_{};
};

}  // namespace zelvo_test
