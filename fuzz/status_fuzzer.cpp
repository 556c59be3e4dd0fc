// Status packets from the interrupt endpoint, on a handle whose description
// has a camera terminal (1), a processing unit (2) and an extension unit
// (3). The first byte holds the transfer status and whether the handle has
// a description, the next four the transfer's actual_length as libusb would
// report it (not trusted), the rest is the transfer buffer.
#include "bytes.h"
#include "fuzz_support.h"

namespace {

void on_status(zelvo_status_origin origin, int event, int selector, int attribute, void *data,
               size_t data_len, void *user_ptr) {
  unsigned sum = unsigned(origin) + unsigned(event + selector + attribute);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < data_len; ++i) sum += bytes[i];  // every byte handed over must be readable
  zelvo_fuzz::sink = sum + (user_ptr != nullptr);
}

void on_button(int button, int state, void *user_ptr) {
  zelvo_fuzz::sink = unsigned(button + state) + (user_ptr != nullptr);
}

zelvo_device_info *description() {
  using namespace zelvo_fuzz;
  static hand_config *config = [] {
    std::vector<interface_spec> specs(2);
    specs[0].subclass = 0x01;
    Bytes xu{27, 0x24, 0x06, 3};
    xu.insert(xu.end(), 16, 0xA5);  // guidExtensionCode
    xu.insert(xu.end(), {1, 1, 2, 2, 0x0F, 0x00, 0});
    specs[0].extra = concat({vc_header(0x0110, {1}), camera_terminal(1), processing_unit(2, 1), xu});
    specs[1].extra = mjpeg_streaming();
    return new hand_config(specs);
  }();
  static zelvo_device_info *info = [] {
    zelvo_device_info *made = nullptr;
    if (_zelvo_describe_config(config->get(), 0, &made) != ZELVO_SUCCESS) __builtin_trap();
    return made;
  }();
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  const int32_t actual_length = int32_t(zelvo::get_le32(data + 1));
  zelvo_fuzz::Bytes buffer(data + 5, data + size);

  zelvo_device_handle devh = zelvo_fuzz::described_handle((mode & 0x80) ? nullptr : description());
  int marker = 0;
  zelvo_set_status_callback(&devh, on_status, &marker);
  zelvo_set_button_callback(&devh, on_button, &marker);

  libusb_transfer transfer;
  std::memset(&transfer, 0, sizeof transfer);
  transfer.user_data = &devh;
  transfer.buffer = buffer.empty() ? nullptr : buffer.data();
  transfer.length = int(buffer.size());
  transfer.actual_length = actual_length;
  transfer.status = libusb_transfer_status(mode & 0x07);

  zelvo_process_status_xfer(&devh, &transfer);
  // The completion handler as the event thread runs it; a closing handle is
  // never resubmitted, so no USB traffic is involved.
  devh.status_closing = 1;
  devh.status_in_flight = 1;
  _zelvo_status_callback(&transfer);
  if (devh.status_in_flight != 0) __builtin_trap();

  // The parsers of the two packet kinds, over the buffer as it is.
  if (!buffer.empty()) {
    zelvo_process_control_status(&devh, buffer.data(), int(buffer.size()));
    zelvo_process_streaming_status(&devh, buffer.data(), int(buffer.size()));
  }
  return 0;
}
