// The VideoStreaming walk over arbitrary class-specific bytes. A fixed
// VideoControl interface lists streaming interface 1, whose bytes come from
// the input: the first byte picks the header's version and the endpoint's
// type, the second where the rest is cut in two; the first part follows the
// interface descriptor, the second the endpoint descriptor (where bulk
// cameras put theirs).
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zelvo_fuzz;
  if (size < 2) return 0;
  static const uint16_t versions[] = {0x0100, 0x010A, 0x0110, 0x0150};
  const uint8_t mode = data[0];
  const size_t rest = size - 2;
  const size_t cut = rest * data[1] / 255;
  const uint8_t *body = data + 2;

  std::vector<interface_spec> specs(2);
  specs[0].subclass = 0x01;
  specs[0].extra = concat({vc_header(versions[mode & 3], {1}), camera_terminal(1), processing_unit(2, 1)});
  specs[1].extra.assign(body, body + cut);
  specs[1].endpoint = true;
  specs[1].ep_attributes = (mode & 4) ? 0x02 : 0x05;  // bulk or isochronous
  specs[1].ep_max_packet = (mode & 4) ? 512 : 3072;
  specs[1].ep_extra.assign(body + cut, body + rest);
  hand_config config(specs);

  zelvo_device_info *info = nullptr;
  if (_zelvo_describe_config(config.get(), 0, &info) != ZELVO_SUCCESS) return 0;
  exercise_description(info);
  _zelvo_free_described_config(info);
  return 0;
}
