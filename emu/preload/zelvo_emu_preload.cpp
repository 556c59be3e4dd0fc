// Preloaded into any program (after libumockdev-preload.so.0), this serves
// emulated default cameras to that program's libusb: a Bench is created
// before main() runs, so the testbed's UMOCKDEV_DIR is in the environment by
// the time the program looks at /sys or /dev.
//   ZELVO_EMU_CAMERAS       number of cameras (default 2)
//   ZELVO_EMU_FPS           frame rate of their video (default: the negotiated one; 0: as fast as possible)
//   ZELVO_EMU_BULK          1: the cameras stream over a bulk endpoint instead of isochronous ones
//   ZELVO_EMU_FRAMES        each camera sends this many frames, then nothing (default: endless)
//   ZELVO_EMU_UNPLUG_AFTER  each camera is unplugged after sending this many frames
//   ZELVO_EMU_BUS           "separate": one bus per camera; else all on bus 1
//   ZELVO_EMU_BUDGET        periodic bytes per service interval of each bus (default: by speed)
//   ZELVO_EMU_REFUSAL       "ehci": refusals at the first submit; else at set-interface
//   ZELVO_EMU_USBFS_MEMORY  the usbfs memory limit in bytes (default 16 MiB; 0: none)
//   ZELVO_EMU_STALL_PROBE   a request error code: the cameras stall every probe write and
//                           report that code after it (for the tools' stall messages)
//   ZELVO_EMU_REPLUG        FRAMES:MS: the first camera is unplugged after sending FRAMES frames and
//                           plugged in again MS milliseconds later (at a new address), once
//   ZELVO_EMU_FULL_RANGE    1: the test picture's YUV in full range instead of limited (16..235)
//   ZELVO_EMU_PROFILE       "webcam": default cameras with a webcam's controls (ranges with steps, menus
//                           narrower than the standard's); "uvc15": UVC 1.5 cameras that encode on board
//                           (uvc15_camera) streaming real H.264 made by x264, instead of the default cameras;
//                           "4k": SuperSpeed cameras (uvc4k_camera) streaming the test picture as 4K or
//                           1080p MJPEG at up to 60 fps, on SuperSpeed buses
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "emu.h"

namespace {

// Plain storage: destructor functions run after static objects are gone.
char g_root[4096];

__attribute__((constructor)) void start() {
  if (!zelvo_emu::Bench::available()) {
    std::fprintf(stderr, "zelvo-emu: libumockdev-preload.so.0 must come first in LD_PRELOAD\n");
    return;
  }
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  const char* n = set("ZELVO_EMU_CAMERAS");
  const char* fps = set("ZELVO_EMU_FPS");
  const char* frames = set("ZELVO_EMU_FRAMES");
  const char* unplug = set("ZELVO_EMU_UNPLUG_AFTER");
  const char* profile = set("ZELVO_EMU_PROFILE");
  int cameras = n ? std::atoi(n) : 2;
  if (cameras < 0) cameras = 0;
  zelvo_emu::BusOptions bus;
  if (const char* budget = set("ZELVO_EMU_BUDGET")) bus.budget = std::strtoul(budget, nullptr, 10);
  if (const char* refusal = set("ZELVO_EMU_REFUSAL"); refusal && std::strcmp(refusal, "ehci") == 0)
    bus.refusal = zelvo_emu::Refusal::AtFirstSubmit;
  const char* placement = set("ZELVO_EMU_BUS");
  const bool shared = !placement || std::strcmp(placement, "separate") != 0;
  const bool uvc15 = profile && std::strcmp(profile, "uvc15") == 0;
  const bool uvc4k = profile && std::strcmp(profile, "4k") == 0;
  zelvo_emu::CameraOptions options;
  options.bulk = set("ZELVO_EMU_BULK") && std::atoi(set("ZELVO_EMU_BULK")) != 0;
  options.webcam_controls = profile && std::strcmp(profile, "webcam") == 0;
  options.full_range_yuv = set("ZELVO_EMU_FULL_RANGE") && std::atoi(set("ZELVO_EMU_FULL_RANGE")) != 0;
  const bool profiled = uvc15 || uvc4k;
  zelvo_emu::Bench& bench = zelvo_emu::Bench::start_default_cameras(profiled ? 0 : cameras, options, shared, bus);
  // SuperSpeed cameras sit on SuperSpeed buses.
  if (uvc4k) bus.speed = zelvo_emu::Speed::Super;
  for (int i = 0; profiled && i < cameras; ++i) {
    zelvo_emu::CameraOptions o = options;
    char serial[32];
    std::snprintf(serial, sizeof serial, uvc15 ? "ZELVO15%02d" : "ZELVO4K%02d", (i + 1) % 100);
    o.serial = serial;
    o.pid = uint16_t((uvc15 ? 0x0150 : 0x0400) + i);
    o.product = uvc15 ? "Emulated Encoding Camera" : "Emulated 4K Camera";
    zelvo_emu::DeviceSpec spec = uvc15 ? zelvo_emu::uvc15_camera(o) : zelvo_emu::uvc4k_camera(o);
    spec.busnum = shared ? 1 : i + 1;
    bench.set_bus(spec.busnum, bus);
    zelvo_emu::Device& d = bench.add(std::move(spec));
    if (uvc15) zelvo_emu::stream_encoded_video(d);
    d.video().fps(-1);
    if (uvc4k) d.video().picture();
  }
  if (const char* memory = set("ZELVO_EMU_USBFS_MEMORY"))
    bench.set_usbfs_memory_limit(std::strtoul(memory, nullptr, 10));
  for (zelvo_emu::Device* d : bench.devices()) {
    if (fps) d->video().fps(std::atof(fps));
    if (frames) d->video().frames(std::atoll(frames));
    if (unplug && std::atoll(unplug) >= 0) d->video().unplug_after(uint32_t(std::atoll(unplug)));
  }
  if (const char* code = std::getenv("ZELVO_EMU_STALL_PROBE")) {
    for (zelvo_emu::Device* d : bench.devices()) {
      d->request_error_code(uint8_t(std::atoi(code)));
      d->on_request(0x21, zelvo_emu::uvc::SET_CUR, uint16_t(zelvo_emu::uvc::VS_PROBE_CONTROL << 8),
                    zelvo_emu::DEFAULT_VS_IF,
                    [](const zelvo_emu::Setup&, const zelvo_emu::Bytes&) { return zelvo_emu::Reply::stall(); });
    }
  }
  std::snprintf(g_root, sizeof g_root, "%s", bench.root_dir().c_str());

  unsigned replug_frames = 0, ms = 0;
  const char* replug = std::getenv("ZELVO_EMU_REPLUG");
  if (replug && std::sscanf(replug, "%u:%u", &replug_frames, &ms) == 2 && !bench.devices().empty()) {
    zelvo_emu::Device* first = bench.devices().front();
    first->video().unplug_after(replug_frames);
    const double rate = fps && *fps ? std::atof(fps) : -1;
    std::thread([&bench, first, ms, rate, uvc15] {
      while (first->plugged()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      zelvo_emu::DeviceSpec again = first->spec();
      again.busnum = again.devnum = 0;  // a replugged device gets a new address
      bench.remove(*first);
      zelvo_emu::Device& back = bench.add(again);
      back.video().fps(rate).picture();
      if (uvc15) zelvo_emu::stream_encoded_video(back);
    }).detach();
  }
}

// The Bench stays for the program's last libusb calls; only its files go.
__attribute__((destructor)) void stop() {
  if (!g_root[0]) return;
  nftw(g_root,
       [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

}  // namespace
