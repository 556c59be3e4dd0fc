// The diagnostic printers over descriptions built from a whole fuzzed
// configuration descriptor (filed into libusb's structures the way libusb
// files it), and the stream control printer over a fuzzed probe reply.
#include "fuzz_support.h"
#include "usb_config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // zelvo_print_frameformats writes to the standard output only.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *out = zelvo_fuzz::null_stream();

  // The first bytes as a probe reply of each length the versions use.
  for (size_t length : {size_t(26), size_t(34), size_t(48)}) {
    uint8_t block[ZELVO_STREAM_CTRL_MAX_BYTES] = {};
    std::memcpy(block, data, size < length ? size : length);
    zelvo_stream_ctrl_block ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    zelvo::decode_stream_ctrl(ctrl, block, length, 48000000);
    zelvo_print_stream_ctrl(&ctrl, out);
  }

  zelvo_test::usb_config config;
  if (!config.parse(zelvo_fuzz::Bytes(data, data + size))) return 0;
  zelvo_device_info *info = nullptr;
  if (_zelvo_describe_config(config.get(), 1, &info) != ZELVO_SUCCESS) return 0;
  zelvo_device_handle devh = zelvo_fuzz::described_handle(info);
  zelvo_print_diag(&devh, out);
  zelvo_print_frameformats(&devh);
  zelvo_fuzz::exercise_description(info);
  _zelvo_free_described_config(info);
  return 0;
}
