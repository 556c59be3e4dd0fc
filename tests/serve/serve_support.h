// What the server's tests share: the emulated cameras of the test process,
// a server on an ephemeral port, JPEG decoding, and child programs (ffprobe,
// the browser, the server under the emulator launcher) run with a clean
// environment.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "emu.h"
#include "http_client.h"
#include "server.h"


namespace serve_test {

// The cameras every test shares, made before any libusb starts: an MJPEG
// camera and one served as raw YUYV, each on a bus of its own, both showing
// the test picture at 30 fps.
struct cameras {
  zelvo_emu::Bench bench;
  zelvo_emu::Device *mjpeg = nullptr, *raw = nullptr;
  static constexpr const char *kMjpegSerial = "SERVE0001", *kRawSerial = "SERVE0002";
  cameras() {
    zelvo_emu::CameraOptions a;
    a.serial = kMjpegSerial;
    zelvo_emu::DeviceSpec sa = zelvo_emu::default_camera(a);
    sa.busnum = 1;
    mjpeg = &bench.add(sa);
    zelvo_emu::CameraOptions b;
    b.serial = kRawSerial;
    b.pid = 0x0103;
    zelvo_emu::DeviceSpec sb = zelvo_emu::default_camera(b);
    sb.busnum = 2;
    raw = &bench.add(sb);
    for (zelvo_emu::Device *d : {mjpeg, raw}) d->video().fps(30).picture();
  }
};
cameras &emulated();

// A server in this process on 127.0.0.1 and a port of the system's choice.
inline std::unique_ptr<zelvo_serve::server> start_server(const std::string &serial,
                                                          zelvo_frame_format format = ZELVO_FRAME_FORMAT_ANY,
                                                          const std::string &host = "127.0.0.1",
                                                          const std::string &token = "", int quality = 85) {
  zelvo_serve::serve_options o = zelvo_serve::one_camera(serial, {format, 640, 480, 0});
  o.quality = quality;
  o.http.listen.host = host;
  o.http.token = token;
  auto s = std::make_unique<zelvo_serve::server>(o);
  s->start();
  return s;
}

struct image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

// Decodes a whole JPEG to RGB; nothing for bytes that are no whole JPEG.
inline std::optional<image> decode_jpeg(const std::string &jpeg) {
  tjhandle tj = tjInitDecompress();
  image img;
  int subsamp = 0, colorspace = 0;
  auto *p = reinterpret_cast<const unsigned char *>(jpeg.data());
  bool ok = tjDecompressHeader3(tj, p, (unsigned long)jpeg.size(), &img.width, &img.height, &subsamp, &colorspace) == 0;
  if (ok) {
    img.rgb.resize(size_t(img.width) * size_t(img.height) * 3);
    ok = tjDecompress2(tj, p, (unsigned long)jpeg.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return img;
}

// The 75 % colour bars of the test picture, left to right, over its upper two thirds.
constexpr uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

// The largest difference of a channel from the bar colour at the centre of
// each bar, at a third of the height.
inline int bars_error(const image &img) {
  int worst = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t *px = img.at(img.width * (2 * i + 1) / 16, img.height / 3);
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(px[c]) - int(kBars[i][c])));
  }
  return worst;
}

using zelvo_test_support::child;
using zelvo_test_support::child_result;
using zelvo_test_support::run_child;
using zelvo_test_support::spawn_child;
using zelvo_test_support::wait_child;

inline bool have_program(const std::string &name) {
  return run_child({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

// Sockets open in this process: the server's connections and the tests' own.
inline size_t open_sockets() {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

}  // namespace serve_test
