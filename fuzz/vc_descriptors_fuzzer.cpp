// The VideoControl walk over arbitrary class-specific bytes: the input is
// what follows the VideoControl interface descriptor. Interfaces 1 and 2
// are streaming interfaces (one with an MJPEG format, one empty) that a
// header may list, as may interface 0 itself or numbers past the end.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zelvo_fuzz;
  std::vector<interface_spec> specs(3);
  specs[0].subclass = 0x01;
  specs[0].extra.assign(data, data + size);
  specs[0].endpoint = true;
  specs[0].ep_address = 0x83;
  specs[0].ep_attributes = 0x03;
  specs[0].ep_max_packet = 16;
  specs[0].ep_extra = {5, 0x25, 0x03, 16, 0};
  specs[1].extra = mjpeg_streaming();
  hand_config config(specs);

  for (int vendor_exception = 0; vendor_exception < 2; ++vendor_exception) {
    zelvo_device_info *info = nullptr;
    if (_zelvo_describe_config(config.get(), vendor_exception, &info) != ZELVO_SUCCESS) continue;
    exercise_description(info);
    _zelvo_free_described_config(info);
  }
  return 0;
}
