// Several cameras streaming at once through the emulated buses: the USB
// event thread's CPU time per delivered frame with 1, 4 and 8 cameras of
// 320x240 YUYV at 30 fps, four to a high-speed bus (the first on its
// 3072-byte setting, the others stepped down to 800 bytes), against plain
// libusb reading the same streams with the same settings and transfers on
// an event thread of its own and copying each payload's image bytes into a
// frame buffer. The benchmark's time is that CPU time per frame (manual
// time), so the ratio table compares exactly it; "flat per camera" means the
// figure stays put from 1 to 8 cameras. The program re-runs itself under
// umockdev-wrapper when the preload is missing.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu_bench.h"
#include "bandwidth.h"
#include "emu.h"
#include "internal.h"
#include "ratio.h"

namespace {

constexpr uint32_t kFrames = 45;  // per camera and run: 1.5 s at 30 fps
constexpr int kWidth = 320, kHeight = 240;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
constexpr int kPerBus = 4;

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// n cameras with the usual small settings, four to a bus, video held back.
std::vector<zelvo_emu::Device *> add_cameras(zelvo_emu::Bench &bench, int n) {
  std::vector<zelvo_emu::Device *> cams;
  for (int i = 0; i < n; ++i) {
    zelvo_emu::CameraOptions o = zelvo_emu::many_settings_camera();
    o.serial = "MULTI" + std::to_string(i + 1);
    zelvo_emu::DeviceSpec spec = zelvo_emu::default_camera(o);
    spec.busnum = i / kPerBus + 1;
    zelvo_emu::Device &d = bench.add(std::move(spec));
    d.video().fps(-1).frames(0);
    cams.push_back(&d);
  }
  return cams;
}

bool wait_all(const std::vector<std::atomic<uint32_t>> &counts, uint32_t want) {
  const int64_t give_up = monotonic_ns() + int64_t(60) * 1000000000;
  for (;;) {
    bool done = true;
    for (auto &c : counts) done = done && c.load() >= want;
    if (done) return true;
    if (monotonic_ns() > give_up) return false;
    usleep(1000);
  }
}

struct ours_camera {
  std::atomic<uint32_t> *frames;
  std::atomic<bool> *bad;
};

// Counts by sequence number: a frame that completes while the callback
// still runs is skipped by delivery, but was assembled all the same.
void on_frame(zelvo_frame *frame, void *arg) {
  auto *c = static_cast<ours_camera *>(arg);
  if (frame->data_size != kFrameBytes) c->bad->store(true);
  uint32_t seen = c->frames->load();
  while (frame->sequence > seen && !c->frames->compare_exchange_weak(seen, frame->sequence)) {
  }
}

void ours(benchmark::State &state, int n) {
  for (auto _ : state) {
    zelvo_emu::Bench bench;
    zelvo_bench::apply_environment(bench);
    std::vector<zelvo_emu::Device *> cams = add_cameras(bench, n);
    zelvo_context *ctx = nullptr;
    if (zelvo_init(&ctx, nullptr) != ZELVO_SUCCESS) {
      state.SkipWithError("zelvo_init");
      break;
    }
    std::vector<std::atomic<uint32_t>> frames(static_cast<size_t>(n));
    std::atomic<bool> bad{false};
    std::vector<ours_camera> args(static_cast<size_t>(n));
    std::vector<zelvo_device_handle *> handles;
    std::vector<zelvo_stream_handle *> streams;
    zelvo_device **list = nullptr;
    bool ok = zelvo_get_device_list(ctx, &list) == ZELVO_SUCCESS;
    for (int i = 0; ok && i < n; ++i) {
      zelvo_device *dev = nullptr;
      for (zelvo_device **it = list; *it && !dev; ++it)
        if (zelvo_get_bus_number(*it) == cams[size_t(i)]->busnum() &&
            zelvo_get_device_address(*it) == cams[size_t(i)]->devnum())
          dev = *it;
      zelvo_device_handle *devh = nullptr;
      zelvo_stream_ctrl_block ctrl{};
      zelvo_stream_handle *strmh = nullptr;
      ok = dev && zelvo_open(dev, &devh) == ZELVO_SUCCESS;
      if (ok) handles.push_back(devh);
      ok = ok && zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, kWidth, kHeight, 30) == 0 &&
           zelvo_stream_open_ctrl(devh, &strmh, &ctrl) == ZELVO_SUCCESS;
      if (ok) streams.push_back(strmh);
      args[size_t(i)] = {&frames[size_t(i)], &bad};
    }
    if (list) zelvo_free_device_list(list, 1);
    const double cpu0 = thread_cpu_seconds(ctx->event_thread);
    zelvo_error start = ZELVO_SUCCESS;
    for (int i = 0; ok && i < n; ++i) {
      start = zelvo_stream_start(streams[size_t(i)], on_frame, &args[size_t(i)], 0);
      ok = start == ZELVO_SUCCESS;
      cams[size_t(i)]->video().frames(kFrames);
    }
    ok = ok && wait_all(frames, kFrames);
    const double cpu1 = thread_cpu_seconds(ctx->event_thread);
    for (auto *s : streams) zelvo_stream_close(s);
    for (auto *h : handles) zelvo_close(h);
    zelvo_exit(ctx);
    if (!ok || bad) {
      const std::string why = ok ? "a frame arrived damaged"
                              : start ? std::string("a stream did not start: ") + zelvo_strerror(start)
                                      : "the cameras did not all stream";
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime((cpu1 - cpu0) / (double(n) * kFrames));
    state.counters["frames"] = double(n) * kFrames;
  }
}

// Plain libusb: the same commit, settings and transfer set, a payload
// parser that copies image bytes into a frame buffer and counts frame ends.
struct raw_camera {
  libusb_device_handle *h = nullptr;
  std::atomic<uint32_t> *frames = nullptr;
  std::vector<uint8_t> frame;
  size_t fill = 0;
  std::atomic<int> in_flight{0};
  std::atomic<int> *stop = nullptr;
  std::vector<libusb_transfer *> transfers;
};

void LIBUSB_CALL raw_done(libusb_transfer *t) {
  auto *c = static_cast<raw_camera *>(t->user_data);
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    const size_t stride = t->iso_packet_desc[0].length;
    for (int k = 0; k < t->num_iso_packets; ++k) {
      const libusb_iso_packet_descriptor &p = t->iso_packet_desc[k];
      const uint8_t *payload = t->buffer + size_t(k) * stride;
      if (p.status != LIBUSB_TRANSFER_COMPLETED || p.actual_length < 2 || payload[0] < 2 ||
          payload[0] > p.actual_length)
        continue;
      const size_t image = p.actual_length - payload[0];
      if (c->fill + image <= c->frame.size()) {
        std::memcpy(c->frame.data() + c->fill, payload + payload[0], image);
        c->fill += image;
      }
      if (payload[1] & 0x02) {
        if (c->fill == kFrameBytes) c->frames->fetch_add(1);
        c->fill = 0;
      }
    }
  }
  if (!c->stop->load() && libusb_submit_transfer(t) == 0) return;
  c->in_flight--;
}

// The probe and commit a camera needs before it streams 320x240 (frame 2 of
// format 1) at 30 fps.
bool commit(libusb_device_handle *h) {
  unsigned char block[34] = {1, 0, 1, 2, 0x15, 0x16, 0x05, 0};
  return libusb_control_transfer(h, 0x21, 0x01, 0x0100, zelvo_emu::DEFAULT_VS_IF, block, 34, 1000) == 34 &&
         libusb_control_transfer(h, 0xA1, 0x81, 0x0100, zelvo_emu::DEFAULT_VS_IF, block, 34, 1000) == 34 &&
         libusb_control_transfer(h, 0x21, 0x01, 0x0200, zelvo_emu::DEFAULT_VS_IF, block, 34, 1000) == 34;
}

void raw_libusb(benchmark::State &state, int n) {
  namespace bw = zelvo::bandwidth;
  for (auto _ : state) {
    zelvo_emu::Bench bench;
    zelvo_bench::apply_environment(bench);
    std::vector<zelvo_emu::Device *> cams = add_cameras(bench, n);
    libusb_context *usb = nullptr;
    if (libusb_init(&usb) != 0) {
      state.SkipWithError("libusb_init");
      break;
    }
    std::vector<std::atomic<uint32_t>> frames(static_cast<size_t>(n));
    std::atomic<int> stop{0};
    std::vector<std::unique_ptr<raw_camera>> raw;
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(usb, &list);
    bool ok = count > 0;
    for (int i = 0; ok && i < n; ++i) {
      auto c = std::make_unique<raw_camera>();
      c->frames = &frames[size_t(i)];
      c->stop = &stop;
      c->frame.resize(kFrameBytes);
      for (ssize_t d = 0; d < count; ++d)
        if (libusb_get_bus_number(list[d]) == cams[size_t(i)]->busnum() &&
            libusb_get_device_address(list[d]) == cams[size_t(i)]->devnum())
          ok = libusb_open(list[d], &c->h) == 0;
      ok = ok && c->h && libusb_claim_interface(c->h, zelvo_emu::DEFAULT_VS_IF) == 0 && commit(c->h);
      // The library's choice: 3072 bytes (alternate setting 7) where there
      // is room, else 800 (setting 4), and its transfer layout for it.
      size_t bytes = 3072;
      int r = ok ? libusb_set_interface_alt_setting(c->h, zelvo_emu::DEFAULT_VS_IF, 7) : -1;
      if (r == LIBUSB_ERROR_OTHER) {
        bytes = 800;
        r = libusb_set_interface_alt_setting(c->h, zelvo_emu::DEFAULT_VS_IF, 4);
      }
      bw::transfer_layout layout{};
      ok = ok && r == 0 && bw::iso_layout(bytes, uint32_t(kFrameBytes), layout);
      for (int k = 0; ok && k < layout.transfers; ++k) {
        libusb_transfer *t = libusb_alloc_transfer(layout.packets);
        auto *buffer = static_cast<unsigned char *>(std::malloc(layout.length));
        libusb_fill_iso_transfer(t, c->h, zelvo_emu::DEFAULT_VIDEO_EP, buffer, int(layout.length), layout.packets,
                                 raw_done, c.get(), ZELVO_STREAM_TIMEOUT_MS);
        libusb_set_iso_packet_lengths(t, unsigned(bytes));
        c->transfers.push_back(t);
      }
      raw.push_back(std::move(c));
    }
    if (list) libusb_free_device_list(list, 1);
    struct loop_arg {
      libusb_context *usb;
      std::atomic<int> *stop;
      std::vector<std::unique_ptr<raw_camera>> *raw;
    } arg{usb, &stop, &raw};
    pthread_t events;
    pthread_create(
        &events, nullptr,
        [](void *p) -> void * {
          auto *a = static_cast<loop_arg *>(p);
          for (;;) {
            int flying = 0;
            for (auto &c : *a->raw) flying += c->in_flight.load();
            if (a->stop->load() && flying == 0) return nullptr;
            timeval tv{0, 10000};
            libusb_handle_events_timeout(a->usb, &tv);
          }
        },
        &arg);
    const double cpu0 = thread_cpu_seconds(events);
    bool flying = true;
    for (int i = 0; ok && i < n; ++i) {
      for (auto *t : raw[size_t(i)]->transfers)
        if (libusb_submit_transfer(t) == 0) raw[size_t(i)]->in_flight++;
      flying = flying && raw[size_t(i)]->in_flight > 0;  // else no frame would ever come
      ok = flying;
      cams[size_t(i)]->video().frames(kFrames);
    }
    ok = ok && wait_all(frames, kFrames);
    const double cpu1 = thread_cpu_seconds(events);
    stop = 1;
    for (auto &c : raw)
      for (auto *t : c->transfers) libusb_cancel_transfer(t);
    pthread_join(events, nullptr);
    for (auto &c : raw) {
      for (auto *t : c->transfers) {
        std::free(t->buffer);
        libusb_free_transfer(t);
      }
      if (c->h) {
        libusb_release_interface(c->h, zelvo_emu::DEFAULT_VS_IF);
        libusb_close(c->h);
      }
    }
    libusb_exit(usb);
    if (!ok) {
      state.SkipWithError(flying ? "the cameras did not all stream" : "no transfer could be submitted");
      break;
    }
    state.SetIterationTime((cpu1 - cpu0) / (double(n) * kFrames));
    state.counters["frames"] = double(n) * kFrames;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = zelvo_bench::ensure_umockdev_preload(argc, argv)) return rc;
  for (int n : {1, 4, 8}) {
    const std::string name = "event_cpu_per_frame/cameras_" + std::to_string(n);
    zelvo_bench::add(name + "/ours", [n](benchmark::State &s) { ours(s, n); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    zelvo_bench::add(name + "/libusb", [n](benchmark::State &s) { raw_libusb(s, n); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
  }
  return zelvo_bench::run_main(argc, argv);
}
