// Writes the seed corpora of the fuzzers: configuration descriptors of the
// emulated cameras and of real ones (the captured fixtures and the lsusb
// dumps, read from the shared directory when it is there), the VideoControl
// and VideoStreaming bytes cut out of them in each fuzzer's input layout,
// status packets and small JPEGs.
// Usage: make_seeds <output dir> [shared dir]
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu.h"
#include "jpeg_fixtures.h"
#include "lsusb_text.h"
#include "usb_config.h"

namespace {

using zelvo_emu::Bytes;
namespace uvc = zelvo_emu::uvc;

std::string out_dir;
int written = 0;

void write_seed(const std::string &target, const std::string &name, const Bytes &bytes) {
  const std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  if (f) ++written;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The second byte of a streaming seed: the cut point of vs_descriptors_fuzzer
// that puts the first `first` of `total` bytes behind the interface.
uint8_t cut_byte(size_t first, size_t total) {
  if (total == 0) return 0;
  int best = 0;
  size_t best_miss = SIZE_MAX;
  for (int d = 0; d < 256; ++d) {
    const size_t cut = total * size_t(d) / 255;
    const size_t miss = cut > first ? cut - first : first - cut;
    if (miss < best_miss) best = d, best_miss = miss;
  }
  return uint8_t(best);
}

// A configuration and the class-specific bytes in it.
void add_config(const std::string &name, const Bytes &config) {
  write_seed("printers", name, config);
  zelvo_test::usb_config parsed;
  if (!parsed.parse(config)) return;
  const libusb_config_descriptor *c = parsed.get();
  uint16_t bcd = 0x0110;
  for (int i = 0; i < c->bNumInterfaces; ++i) {
    const libusb_interface &iface = c->interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor &alt = iface.altsetting[a];
      const Bytes extra(alt.extra, alt.extra + alt.extra_length);
      if (alt.bInterfaceClass != 0x0E && alt.bInterfaceClass != 0xFF) continue;  // not video
      if (alt.bInterfaceSubClass == 0x01 && a == 0) {
        write_seed("vc_descriptors", name + "-vc" + std::to_string(i), extra);
        // bcdUVC of the first header, for the streaming seeds' mode byte.
        for (size_t k = 0; k + 4 < extra.size() && extra[k] >= 3; k += extra[k])
          if (extra[k + 1] == 0x24 && extra[k + 2] == 0x01) {
            bcd = uint16_t(extra[k + 3] | extra[k + 4] << 8);
            break;
          }
      } else if (alt.bInterfaceSubClass == 0x02) {
        Bytes ep_extra;
        bool bulk = false;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          ep_extra.insert(ep_extra.end(), alt.endpoint[e].extra, alt.endpoint[e].extra + alt.endpoint[e].extra_length);
          bulk = bulk || (alt.endpoint[e].bmAttributes & 3) == 2;
        }
        if (extra.empty() && ep_extra.empty()) continue;
        const uint8_t version = bcd == 0x0100 ? 0 : bcd == 0x010A ? 1 : bcd == 0x0150 ? 3 : 2;
        Bytes seed{uint8_t(version | (bulk ? 4 : 0)), cut_byte(extra.size(), extra.size() + ep_extra.size())};
        seed.insert(seed.end(), extra.begin(), extra.end());
        seed.insert(seed.end(), ep_extra.begin(), ep_extra.end());
        write_seed("vs_descriptors", name + "-vs" + std::to_string(i) + "-" + std::to_string(a), seed);
      }
    }
  }
}

// Cameras built with the emulator's descriptor builder: the default camera
// in every version, and one with the rarer descriptors.
void builder_configs() {
  for (uint16_t bcd : {0x0100, 0x010A, 0x0110, 0x0150})
    for (bool bulk : {false, true}) {
      zelvo_emu::CameraOptions o;
      o.bcdUVC = bcd;
      o.bulk = bulk;
      char name[32];
      std::snprintf(name, sizeof name, "emu-%04x%s", bcd, bulk ? "-bulk" : "");
      add_config(name, zelvo_emu::default_camera(o).configs.at(0));
    }

  zelvo_emu::ConfigBuilder c;
  zelvo_emu::FrameSpec continuous{1, 1920, 1080, {}, 166666, 2000000, 166666};
  zelvo_emu::FrameSpec h264{1, 1280, 720, {333333, 666666}};
  h264.bytes_per_line = 0;
  c.config()
      .iad(0, 3)
      .vc_interface(0)
      .vc_header(0x0150, 48000000, {1, 2})
      .camera_terminal(1, {0xFF, 0xFF, 0x07}, 10, 200, 5)
      .input_terminal(4, 0x0401)
      .selector_unit(5, {1, 4})
      .processing_unit(2, 5, {0xFF, 0xFF, 0x03}, 100, 0x1F)
      .extension_unit(6, uvc::GUID_H264, 8, {2}, {0xFF, 0x0F})
      .output_terminal(3, 6)
      .status_endpoint()
      .vs_interface(1, 0)
      .vs_input_header(0x81, 3, 3, 1, 1, {0, 0, 0})
      .format_uncompressed(1, uvc::GUID_NV12, 12, 1)
      .frame(continuous)
      .still_frame(0x82, {{1920, 1080}, {640, 480}}, {0, 1, 2})
      .format_frame_based(2, uvc::GUID_H264, 16, 1, 1)
      .frame(h264)
      .color_matching()
      .format_mjpeg(3, 1)
      .frame({1, 1920, 1080, {166666}})
      .still_frame(0, {{1920, 1080}})
      .vs_interface(1, 1)
      .iso_endpoint(0x81, 0x1400)
      .ss_companion(0, 0, 0)
      .vs_interface(2, 0)
      .vs_input_header(0x84, 3)
      .format_mjpeg(1, 1)
      .frame({1, 640, 480, {333333}})
      .bulk_endpoint(0x84, 512);
  add_config("emu-rich", c.build());

  // The camera that encodes on board: an encoding unit, H.264 in both
  // descriptor styles, VP8 and an H.264 simulcast format.
  for (bool bulk : {false, true}) {
    zelvo_emu::CameraOptions o;
    o.bulk = bulk;
    add_config(bulk ? "emu-uvc15-bulk" : "emu-uvc15", zelvo_emu::uvc15_camera(o).configs.at(0));
  }
}

void shared_configs(const std::string &shared) {
  const std::string fixtures = shared + "/fixtures";
  for (const std::string &name : list_dir(fixtures)) {
    if (!ends_with(name, "-config.bin")) continue;
    const Bytes bytes = zelvo_test::read_file(fixtures + "/" + name);
    if (!bytes.empty()) add_config("fixture-" + name.substr(0, name.size() - 4), bytes);
  }
  const std::string realcams = shared + "/realcams";
  for (const std::string &name : list_dir(realcams)) {
    if (ends_with(name, ".txt") && name.compare(0, 6, "lsusb-") == 0) {
      std::ifstream f(realcams + "/" + name);
      std::stringstream text;
      text << f.rdbuf();
      zelvo_test::lsusb_device dev;
      if (!zelvo_test::parse_lsusb(text.str(), dev) || dev.configs.empty()) continue;
      add_config("realcam-" + name.substr(6, name.size() - 10), dev.config_bytes(0));
    } else if (ends_with(name, ".jpg")) {
      // Named ...-<width>x<height>-...
      unsigned w = 0, h = 0;
      for (size_t p = name.find('-'); p != std::string::npos; p = name.find('-', p + 1))
        if (std::sscanf(name.c_str() + p + 1, "%ux%u", &w, &h) == 2) break;
      const Bytes jpeg = zelvo_test::read_file(realcams + "/" + name);
      if (jpeg.empty() || w == 0 || h == 0 || w > 1023 || h > 1023) continue;
      for (uint8_t grey : {0, 1}) {
        Bytes seed{uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), grey};
        seed.insert(seed.end(), jpeg.begin(), jpeg.end());
        write_seed("mjpeg", "realcam-" + name + (grey ? "-grey" : "-rgb"), seed);
      }
    }
  }
}

void jpeg_seeds() {
  struct shape { int w, h, hs, vs; bool optimize, grey; };
  const shape shapes[] = {{16, 8, 2, 1, false, false}, {32, 16, 2, 1, true, false}, {24, 24, 2, 2, false, false},
                          {17, 9, 1, 1, false, false}, {16, 16, 1, 1, false, true}};
  int n = 0;
  for (const shape &s : shapes) {
    const Bytes jpeg = zelvo_test::compress(s.w, s.h, s.hs, s.vs, s.optimize, 75, s.grey);
    for (uint8_t grey : {0, 1}) {
      Bytes seed{uint8_t(s.w), 0, uint8_t(s.h), 0, grey};
      seed.insert(seed.end(), jpeg.begin(), jpeg.end());
      write_seed("mjpeg", "made-" + std::to_string(n++), seed);
    }
    // Without its Huffman tables, as many cameras send their frames.
    const Bytes bare = zelvo_test::with_tables(jpeg, {});
    Bytes seed{uint8_t(s.w), 0, uint8_t(s.h), 0, 0};
    seed.insert(seed.end(), bare.begin(), bare.end());
    write_seed("mjpeg", "made-nodht-" + std::to_string(n++), seed);
  }
}

void status_seeds() {
  // mode, actual_length (4 bytes), the packet.
  const std::vector<Bytes> packets = {
      {0x01, 1, 0, 0x04, 0x00, 0x9C, 0, 0, 0},  // camera terminal, exposure, value
      {0x01, 2, 0, 0x02, 0x00, 0x80, 0x00},     // processing unit, brightness
      {0x01, 2, 0, 0x02, 0x01, 0x0F},           // info change
      {0x01, 3, 0, 0x01, 0x00, 0x01},           // extension unit: not reported
      {0x02, 1, 0, 0x01},                       // button pressed
      {0x02, 1, 0, 0x00},                       // button released
      {0x02, 1, 1},                             // other streaming event
  };
  int n = 0;
  for (const Bytes &p : packets) {
    for (int32_t len : {int32_t(p.size()), int32_t(32)}) {
      Bytes seed{0, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
      seed.insert(seed.end(), p.begin(), p.end());
      seed.resize(5 + 32, 0);  // the library's status buffer is 32 bytes
      write_seed("status", "packet-" + std::to_string(n++), seed);
    }
  }
}

// Payload sequences in payload_fuzzer's layout: frames cut into payloads
// with real headers (frame-ID toggling, end of frame, PTS/SCR, error bit),
// as isochronous packets and as bulk payloads, and the iSight variant.
void payload_seeds() {
  auto record = [](Bytes &seed, const Bytes &payload) {
    seed.push_back(uint8_t(payload.size()));
    seed.push_back(uint8_t(payload.size() >> 8));
    seed.insert(seed.end(), payload.begin(), payload.end());
  };
  auto payload = [](uint8_t flags, size_t image, uint8_t fill, size_t extra_header = 0) {
    size_t h = 2 + ((flags & uvc::HDR_PTS) ? 4 : 0) + ((flags & uvc::HDR_SCR) ? 6 : 0) + extra_header;
    Bytes p{uint8_t(h), uint8_t(flags | uvc::HDR_EOH)};
    for (size_t i = 2; i < h; ++i) p.push_back(uint8_t(0x10 + i));
    p.insert(p.end(), image, fill);
    return p;
  };
  struct layout { const char *name; uint8_t mode; size_t per_payload; uint8_t flags; size_t extra_header; };
  const layout layouts[] = {
      {"iso", 0, 96, 0, 0},
      {"iso-pts-scr", 0, 96, uvc::HDR_PTS | uvc::HDR_SCR, 0},
      {"iso-meta", 0, 64, uvc::HDR_PTS, 8},
      {"bulk", 0, 600, uvc::HDR_PTS, 0},
      {"transfer", 4, 80, uvc::HDR_PTS, 0},
      {"near-full", 8 | 16, 200, 0, 6},
  };
  for (const layout &l : layouts) {
    for (bool with_eof : {false, true}) {
      Bytes seed{l.mode, 100, 3};
      for (int frame = 0; frame < 3; ++frame) {
        const uint8_t fid = uint8_t(frame & 1);
        for (int k = 0; k < 4; ++k) {
          uint8_t flags = uint8_t(l.flags | fid);
          if (with_eof && k == 3) flags |= uvc::HDR_EOF;
          Bytes p = payload(flags, l.per_payload, uint8_t(frame * 16 + k), l.extra_header);
          if (l.mode & 4) p.insert(p.begin(), 0);  // the packet status byte
          record(seed, p);
        }
      }
      // A payload with the error bit, one with only a header, and an empty one.
      record(seed, payload(uvc::HDR_ERR, 16, 0xEE));
      record(seed, payload(uvc::HDR_EOF, 0, 0));
      record(seed, {});
      write_seed("payload", std::string(l.name) + (with_eof ? "-eof" : ""), seed);
    }
  }
  // iSight: header payloads tagged after the length byte, image payloads bare.
  const Bytes tag{0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};
  Bytes seed{1, 0, 0};
  for (int frame = 0; frame < 3; ++frame) {
    Bytes header{14, uint8_t(0x80 | (frame & 1))};
    header.insert(header.end(), tag.begin(), tag.end());
    record(seed, header);
    for (int k = 0; k < 3; ++k) record(seed, Bytes(128, uint8_t(frame * 16 + k)));
  }
  write_seed("payload", "isight", seed);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output dir> [shared dir]\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  mkdir(out_dir.c_str(), 0755);
  builder_configs();
  if (argc > 2) shared_configs(argv[2]);
  jpeg_seeds();
  status_seeds();
  payload_seeds();
  std::printf("%d seeds in %s\n", written, out_dir.c_str());
  return written > 0 ? 0 : 1;
}
