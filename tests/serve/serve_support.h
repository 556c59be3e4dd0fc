// What the server's tests share: the emulated cameras of the test process,
// a server on an ephemeral port, JPEG decoding, and child programs (ffprobe,
// the browser, the server under the emulator launcher) run with a clean
// environment.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "emu.h"
#include "http_client.h"
#include "server.h"

extern char **environ;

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
  zelvo_serve::serve_options o;
  zelvo_tools::device_choice choice;
  choice.serial = serial;
  o.cameras.push_back(choice);
  o.mode.format = format;
  o.mode.width = 640;
  o.mode.height = 480;
  o.quality = quality;
  o.http.listen.host = host;
  o.http.listen.port = 0;
  o.http.token = token;
  o.quiet = true;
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

struct child_result {
  int status = -1;
  std::string out;
};

// The environment without the test's umockdev testbed, for programs that
// must see the real system (a browser, ffprobe) or a testbed of their own.
inline std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("LD_PRELOAD=", 0) == 0 || kv.rfind("UMOCKDEV_", 0) == 0) continue;
    env.push_back(kv);
  }
  return env;
}

// Starts argv with stdout to a pipe (read by wait_child) and stderr kept.
struct child {
  pid_t pid = -1;
  int out = -1;
};
inline child spawn_child(std::vector<std::string> argv) {
  std::vector<std::string> env = clean_environment();
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char *> a, e;
  for (std::string &s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (std::string &s : env) e.push_back(s.data());
  e.push_back(nullptr);
  child c;
  if (posix_spawnp(&c.pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fds[0];
  return c;
}
inline child_result wait_child(child c) {
  child_result r;
  if (c.pid < 0) return r;
  char buf[4096];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(c.out);
  int st = 0;
  waitpid(c.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}
inline child_result run_child(std::vector<std::string> argv) { return wait_child(spawn_child(std::move(argv))); }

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
